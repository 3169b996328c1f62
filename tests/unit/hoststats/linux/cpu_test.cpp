// The stored CPU reading across calls of readCPUPercent, against a stat file
// that the test rewrites between calls.
#include <gtest/gtest.h>

#include <string>

#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::testing::ScopedEnv;
using cindra::testing::TempTree;

class CPUReaderTest : public ::testing::Test {
 protected:
  void writeStat(const std::string& firstLine) const {
    tree_.write("stat", firstLine + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n");
  }
  std::string statPath() const { return (tree_.root() / "stat").string(); }

  TempTree tree_;
  ScopedEnv proc_{"HOST_PROC", tree_.root().string()};
};

TEST_F(CPUReaderTest, PercentSinceThePreviousCall) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();  // whatever another test stored before
  writeStat("cpu  150 0 150 900 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), 50.0);
  EXPECT_EQ(readCPUPercent(), 0.0);  // the same line again
}

// A sampler stopped for five minutes on a machine up for 400 days on four
// CPUs: the share over the whole interval, undisturbed by the size of the
// counters.
TEST_F(CPUReaderTest, ALongIntervalOnLargeCountersKeepsItsShare) {
  writeStat("cpu  3456000000 0 1000000000 9368000000 0 0 0 0 0 0");
  (void)readCPUPercent();
  writeStat("cpu  3456020000 0 1000010000 9368090000 0 0 0 0 0 0");
  EXPECT_NEAR(*readCPUPercent(), 25.0, 1e-6);
}

TEST_F(CPUReaderTest, UnusableLineSpoilsThisCallAndTheNext) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();
  writeStat("cpu 1 2 3 4 5 6");  // seven fields
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 1 != 0")));
  writeStat("cpu  200 0 200 1000 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 0 != 1")));
  writeStat("cpu  250 0 250 1100 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), 50.0);
}

TEST_F(CPUReaderTest, MissingFileIsAnEmptyReading) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();
  tree_.remove("stat");
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 1 != 0")));
  // Neither reading holds the line: no value and no message.
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string()));
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 0 != 1")));
}

TEST_F(CPUReaderTest, InitialiseStoresTheFirstReading) {
  writeStat("cpu  1000 0 1000 1000 0 0 0 0 0 0");
  (void)readCPUPercent();  // a stored reading that initialise must replace
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  initialise();
  writeStat("cpu  150 0 150 900 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), 50.0);
}

TEST_F(CPUReaderTest, ReadCPUTimesLeavesTheStoredReadingAlone) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();
  writeStat("cpu  1000 20 1000 1000 30 40 50 60 70 80");
  const auto times = readCPUTimes();
  ASSERT_TRUE(times.has_value()) << times.error();
  EXPECT_EQ(times->User, 10);
  EXPECT_EQ(times->Nice, 0.2);
  EXPECT_EQ(times->GuestNice, 0.8);
  // Measured from the reading stored before readCPUTimes: busy 2 s -> 3 s
  // over 10 s -> 12 s. From the one it returned, busy fell: 0.
  writeStat("cpu  150 0 150 900 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), 50.0);
}

TEST_F(CPUReaderTest, ReadCPUTimesFailsWithTheOffendingLine) {
  writeStat("procs_running 3");
  const auto times = readCPUTimes();
  ASSERT_FALSE(times.has_value());
  EXPECT_EQ(times.error(), statPath() + ": no usable CPU line in \"procs_running 3\"");
  tree_.remove("stat");
  EXPECT_EQ(readCPUTimes().error(), "read " + statPath() + ": No such file or directory");
}

}  // namespace
}  // namespace cindra::hoststats
