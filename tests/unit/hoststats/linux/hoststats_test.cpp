// SMOKE: reads this machine's real /proc and /sys, so it checks plausibility
// only; every exact expectation lives in the fixture-tree tests.
#include "hoststats/hoststats.hpp"

#include <gtest/gtest.h>

#include <string>

#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::ScopedEnv;

TEST(RealHostSmokeTest, EmptyRootsMeanProcAndSys) {
  ScopedEnv proc("HOST_PROC", "");
  ScopedEnv sys("HOST_SYS", "");
  const auto memory = readMemory();
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_GT(memory->Total, 0u);
  EXPECT_LE(memory->Used, memory->Total);
  const auto times = readCPUTimes();
  ASSERT_TRUE(times.has_value()) << times.error();
  EXPECT_GT(times->User + times->System + times->Idle, 0);
  const InterfaceCountersList counters = readInterfaceCounters();
  EXPECT_FALSE(counters.Failure.has_value()) << *counters.Failure;
  bool loopback = false;
  for (const auto& entry : counters.Entries) loopback = loopback || entry.Name == "lo";
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace cindra::hoststats
