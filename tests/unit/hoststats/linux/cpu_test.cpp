// The /proc/stat parser, the busy percentage, and the stored CPU reading
// across calls of readCPUPercent, against a stat file that the test rewrites
// between calls.
#include "hoststats/linux/cpu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::ScopedEnv;
using cindra::fixtures::TempTree;

using Seconds = std::array<double, 10>;

// Lists the members in the column order of the stat line, so that a test can compare them by
// index. readingOf is the inverse and has to keep the same order.
Seconds secondsOf(const CPUReading& r) {
  return {r.User, r.Nice,    r.System, r.Idle,  r.Iowait,
          r.Irq,  r.Softirq, r.Steal,  r.Guest, r.GuestNice};
}

// Fills CPUReading by position, so its members must be declared in this column order; otherwise
// the percentage cases would feed their figures into the wrong members.
CPUReading readingOf(const Seconds& s) {
  return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9]};
}

// ---- /proc/stat ----

struct StatCase {
  const char* name;
  // The content of the whole stat file; only its first line may count, so a good "cpu" line
  // further down does not rescue a bad first one.
  std::string text;
  // The columns are in ticks of a hundredth of a second, so 101 is expected as 1.01. The name and
  // seven numbers are the least a line needs; absent steal, guest and guest_nice read as 0.
  std::optional<Seconds> expected;  // none: the line is unusable
};

class ParseProcStatTest : public ::testing::TestWithParam<StatCase> {};

// Whether there is a reading at all is asserted first, because the loop dereferences the expected
// value and must not run for a case that has none.
TEST_P(ParseProcStatTest, ReadsTheFirstLine) {
  const auto reading = parseProcStat(GetParam().text);
  ASSERT_EQ(reading.has_value(), GetParam().expected.has_value());
  if (reading) {
    const Seconds got = secondsOf(*reading);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i], (*GetParam().expected)[i]) << "column " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseProcStatTest,
    ::testing::Values(
        StatCase{"AllTenColumns",
                 "cpu  101 102 103 104 105 106 107 108 109 110\ncpu0 1 1 1 1 1 1 1\n",
                 Seconds{1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08, 1.09, 1.10}},
        StatCase{"EightFieldsUsable", "cpu 1 2 3 4 5 6 7",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0, 0, 0}},
        StatCase{"SevenFieldsUnusable", "cpu 1 2 3 4 5 6\n", std::nullopt},
        StatCase{"StealAndGuestOnly", "cpu 1 2 3 4 5 6 7 8 9\n",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0}},
        StatCase{"FieldsAfterGuestNiceIgnored", "cpu 1 2 3 4 5 6 7 8 9 10 junk\n",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.10}},
        StatCase{"BadNumber", "cpu 1 2 x 4 5 6 7 8 9 10\n", std::nullopt},
        StatCase{"BadOptionalNumber", "cpu 1 2 3 4 5 6 7 8 9 y\n", std::nullopt},
        StatCase{"NumberWithTrailingJunk", "cpu 1 2 3 4 5 6 7x\n", std::nullopt},
        StatCase{"InfinityIsNoNumber", "cpu inf 2 3 4 5 6 7\n", std::nullopt},
        StatCase{"PerCPUNameCounts", "cpu3 1 2 3 4 5 6 7\n",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0, 0, 0}},
        StatCase{"OtherFirstField", "intr 1 2 3 4 5 6 7 8\ncpu 1 2 3 4 5 6 7\n", std::nullopt},
        StatCase{"UpperCaseName", "CPU 1 2 3 4 5 6 7\n", std::nullopt},
        StatCase{"EmptyFirstLine", "\ncpu 1 2 3 4 5 6 7\n", std::nullopt},
        StatCase{"EmptyText", "", std::nullopt},
        StatCase{"TabsAndCarriageReturn", "cpu\t1\t2 3  4 5 6 7\r\n",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0, 0, 0}},
        StatCase{"LongLine", "cpu 1 2 3 4 5 6 7 8 9 10 " + std::string(70'000, '9') + "\n",
                 Seconds{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.10}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- busy percentage ----

struct PercentCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // letters, digits or underscores.
  const char* name;
  Seconds previous;
  Seconds current;
  // Growth of busy over growth of total, in percent and held within 0 to 100. Busy that did not
  // grow gives 0 even when the total stood still too (SameTwice); busy that grew over a total that
  // did not gives 100.
  double expected;
};

class CPUPercentTest : public ::testing::TestWithParam<PercentCase> {};

// Busy is user, nice, system, irq, softirq and steal; the total adds idle and iowait. In
// NiceIrqSoftirqStealAreBusy busy goes from 2 to 3 and the total from 10 to 15, so 1 / 5 is 20.
// Counting guest time in GuestLeftOutOfTotal would make the total grow by 8 instead of 2 and give
// 12.5.
TEST_P(CPUPercentTest, Computes) {
  EXPECT_DOUBLE_EQ(cpuPercent(readingOf(GetParam().previous), readingOf(GetParam().current)),
                   GetParam().expected);
}

// Columns: user nice system idle iowait irq softirq steal guest guest_nice.
INSTANTIATE_TEST_SUITE_P(
    Readings, CPUPercentTest,
    ::testing::Values(
        // busy 2 s -> 3 s, total 10 s -> 12 s
        PercentCase{
            "HalfBusy", {1, 0, 1, 8, 0, 0, 0, 0, 0, 0}, {1.5, 0, 1.5, 9, 0, 0, 0, 0, 0, 0}, 50},
        PercentCase{"SameTwice", {1, 0, 1, 8, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 8, 0, 0, 0, 0, 0, 0}, 0},
        PercentCase{"GuestLeftOutOfTotal",
                    {1, 0, 1, 8, 0, 0, 0, 0, 0, 0},
                    {1.5, 0, 1.5, 9, 0, 0, 0, 0, 5, 1},
                    50},
        PercentCase{
            "IowaitIsNotBusy", {1, 0, 1, 8, 0, 0, 0, 0, 0, 0}, {2, 0, 1, 8, 1, 0, 0, 0, 0, 0}, 50},
        PercentCase{"NiceIrqSoftirqStealAreBusy",
                    {1, 0, 1, 8, 0, 0, 0, 0, 0, 0},
                    {1, 0.25, 1, 12, 0, 0.25, 0.25, 0.25, 0, 0},
                    20},
        PercentCase{
            "BusyFellIsZero", {2, 0, 1, 8, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 20, 0, 0, 0, 0, 0, 0}, 0},
        PercentCase{"TotalDidNotGrowIsHundred",
                    {1, 0, 1, 8, 0, 0, 0, 0, 0, 0},
                    {2, 0, 1, 7, 0, 0, 0, 0, 0, 0},
                    100},
        PercentCase{"AboveHundredIsHundred",
                    {1, 0, 1, 8, 0, 0, 0, 0, 0, 0},
                    {2, 0, 1, 7.5, 0, 0, 0, 0, 0, 0},
                    100}),
    [](const auto& info) { return std::string(info.param.name); });

// readCPUPercent compares with a reading that outlives each test, so the tests first store a known
// one and ignore what that call returns.
class CPUReaderTest : public ::testing::Test {
 protected:
  // The lines after the first are always the same and must not affect a result: the cpu0 line
  // would parse as a reading if the reader went past the first.
  void writeStat(const std::string& firstLine) const {
    tree_.write("stat", firstLine + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n");
  }
  std::string statPath() const { return (tree_.root() / "stat").string(); }

  // Must stay declared before proc_, whose initialiser asks it for its root; members are
  // initialised in the order of their declaration.
  TempTree tree_;
  ScopedEnv proc_{"HOST_PROC", tree_.root().string()};
};

TEST_F(CPUReaderTest, PercentSinceThePreviousCall) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();  // whatever another test stored before
  writeStat("cpu  150 0 150 900 0 0 0 0 0 0");
  // Busy went from 200 to 300 ticks and the total from 1000 to 1200: 100 / 200.
  EXPECT_EQ(readCPUPercent(), 50.0);
  EXPECT_EQ(readCPUPercent(), 0.0);  // the same line again
}

// A sampler stopped for five minutes on a machine up for 400 days on four
// CPUs: the share over the whole interval, undisturbed by the size of the
// counters.
TEST_F(CPUReaderTest, ALongIntervalOnLargeCountersKeepsItsShare) {
  writeStat("cpu  3456000000 0 1000000000 9368000000 0 0 0 0 0 0");
  (void)readCPUPercent();
  // Busy grows by 30000 ticks and the total by 120000, which is 300 seconds on four CPUs, so the
  // share is a quarter. The comparison has a tolerance because subtracting such large values in
  // floating point can leave a rounding error.
  writeStat("cpu  3456020000 0 1000010000 9368090000 0 0 0 0 0 0");
  EXPECT_NEAR(*readCPUPercent(), 25.0, 1e-6);
}

// A failed reading replaces the stored one as well, so the call after it has nothing to compare
// with. The message gives the stored count first, then the new one: 1 != 0 when the new line
// fails, 0 != 1 on the next call.
TEST_F(CPUReaderTest, UnusableLineSpoilsThisCallAndTheNext) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();
  writeStat("cpu 1 2 3 4 5 6");  // seven fields
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 1 != 0")));
  writeStat("cpu  200 0 200 1000 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), std::unexpected(std::string("received two CPU counts: 0 != 1")));
  writeStat("cpu  250 0 250 1100 0 0 0 0 0 0");
  // Two good readings in a row are enough to recover: busy 400 to 500 ticks, total 1400 to 1600.
  EXPECT_EQ(readCPUPercent(), 50.0);
}

// A file that cannot be read counts like an unusable line, with the same message. Once both the
// stored and the new reading are empty the counts agree, and the error is an empty string.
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
  // Against the first line, with 2000 busy ticks, the last one's 300 would be a fall and give 0.
  // The expected 50 therefore shows that initialise stored this line.
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  initialise();
  writeStat("cpu  150 0 150 900 0 0 0 0 0 0");
  EXPECT_EQ(readCPUPercent(), 50.0);
}

TEST_F(CPUReaderTest, ReadCPUTimesLeavesTheStoredReadingAlone) {
  writeStat("cpu  100 0 100 800 0 0 0 0 0 0");
  (void)readCPUPercent();
  // Busy is far higher here than in the stored line, so storing this reading by mistake would
  // change the percentage checked at the end.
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

// The error quotes the path and the first line alone, without its line feed, although writeStat
// puts a usable cpu0 line right after it. A missing file gives the system's own error text
// instead.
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
