// SMOKE: reads this machine's real figures (under wine, those that wine
// reports), so it checks plausibility only; the exact arithmetic is in the
// tests of each reading.
#include "hoststats/hoststats.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

namespace cindra::hoststats {
namespace {

TEST(HostSmoke, MemoryDiskAndCPU) {
  const auto memory = readMemory();
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_GT(memory->Total, 0u);
  EXPECT_LE(memory->Used, memory->Total);
  EXPECT_GE(memory->UsedPercent, 0);
  EXPECT_LE(memory->UsedPercent, 100);

  const auto disk = readDiskUsage("/");
  ASSERT_TRUE(disk.has_value()) << disk.error();
  EXPECT_GT(disk->Total, 0u);
  EXPECT_LE(disk->Used, disk->Total);
  EXPECT_GE(disk->UsedPercent, 0);
  EXPECT_LE(disk->UsedPercent, 100);
  EXPECT_FALSE(readDiskUsage("Q:\\no\\such\\volume\\").has_value());

  initialise();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto cpu = readCPUPercent();
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
  const auto times = readCPUTimes();
  ASSERT_TRUE(times.has_value()) << times.error();
  EXPECT_GT(times->User + times->System + times->Idle, 0);
}

TEST(HostSmoke, InterfacesAndTheirCounters) {
  const auto names = listInterfaces();
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_FALSE(names->empty());
  const InterfaceCountersList counters = readInterfaceCounters();
  ASSERT_FALSE(counters.Failure.has_value()) << *counters.Failure;
  std::vector<std::string> counted;
  for (const InterfaceCounters& entry : counters.Entries) {
    counted.push_back(entry.Name);
    EXPECT_EQ(entry.SendFIFOErrors, 0u);
    EXPECT_EQ(entry.ReceiveFIFOErrors, 0u);
  }
  // Names from the same enumeration, so the sampler finds them byte for byte.
  EXPECT_EQ(counted, *names);
}

}  // namespace
}  // namespace cindra::hoststats
