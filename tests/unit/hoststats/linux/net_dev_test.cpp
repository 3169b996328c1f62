// The parsers of /proc/stat, /proc/meminfo and /proc/net/dev, the statfs
// arithmetic, and the readers against fixture trees.
#include "hoststats/linux/net_dev.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "hoststats/hoststats.hpp"
#include "hoststats/linux/cpu.hpp"
#include "hoststats/linux/disk.hpp"
#include "hoststats/linux/memory.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::testing::fixture;
using cindra::testing::netDevHeader;
using cindra::testing::ScopedEnv;
using cindra::testing::TempTree;

using Seconds = std::array<double, 10>;

Seconds secondsOf(const CPUReading& r) {
  return {r.User, r.Nice,    r.System, r.Idle,  r.Iowait,
          r.Irq,  r.Softirq, r.Steal,  r.Guest, r.GuestNice};
}

CPUReading readingOf(const Seconds& s) {
  return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9]};
}

// ---- /proc/stat ----

struct StatCase {
  const char* name;
  std::string text;
  std::optional<Seconds> expected;  // none: the line is unusable
};

class ParseProcStatTest : public ::testing::TestWithParam<StatCase> {};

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
  const char* name;
  Seconds previous;
  Seconds current;
  double expected;
};

class CPUPercentTest : public ::testing::TestWithParam<PercentCase> {};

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

// ---- /proc/meminfo ----

struct MeminfoCase {
  const char* name;
  std::string text;
  std::optional<MemoryUsage> expected;  // none: a failure
  const char* failureMentions = "";
};

class ParseMeminfoTest : public ::testing::TestWithParam<MeminfoCase> {};

TEST_P(ParseMeminfoTest, Parses) {
  const auto usage = parseMeminfo(GetParam().text);
  if (!GetParam().expected) {
    ASSERT_FALSE(usage.has_value()) << "used " << usage->Used;
    EXPECT_NE(usage.error().find(GetParam().failureMentions), std::string::npos) << usage.error();
    return;
  }
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->Total, GetParam().expected->Total);
  EXPECT_EQ(usage->Used, GetParam().expected->Used);
  EXPECT_DOUBLE_EQ(usage->UsedPercent, GetParam().expected->UsedPercent);
}

constexpr std::uint64_t KiB = 1024;

INSTANTIATE_TEST_SUITE_P(
    Files, ParseMeminfoTest,
    ::testing::Values(
        MeminfoCase{"FiveKeysUsed",
                    "MemTotal:       1000 kB\nMemFree:         200 kB\nBuffers:         100 kB\n"
                    "Cached:          300 kB\nSReclaimable:    100 kB\n",
                    MemoryUsage{1000 * KiB, 300 * KiB, 30}},
        MeminfoCase{"MissingKeysCountZero", "MemTotal: 1000 kB\n",
                    MemoryUsage{1000 * KiB, 1000 * KiB, 100}},
        MeminfoCase{"ValuesWithoutUnit", "MemTotal: 1000\nMemFree: 250\n",
                    MemoryUsage{1000 * KiB, 750 * KiB, 75}},
        MeminfoCase{"KeyAndValueTrimmed", "  MemTotal \t:\t 1000 kB \r\nMemFree:200 kB",
                    MemoryUsage{1000 * KiB, 800 * KiB, 80}},
        MeminfoCase{"EveryUnitRemoved", "MemTotal: 1 kB000 kB\n",
                    MemoryUsage{1000 * KiB, 1000 * KiB, 100}},
        MeminfoCase{"UnknownKeysNotParsed", "MemTotal: 1000 kB\nDirectMap4k: lots\nFoo: x kB\n",
                    MemoryUsage{1000 * KiB, 1000 * KiB, 100}},
        MeminfoCase{"LineWithTwoColonsSkipped",
                    "MemTotal: 1000 kB\nMemFree:: 200 kB\nDirty: 1: x\n",
                    MemoryUsage{1000 * KiB, 1000 * KiB, 100}},
        MeminfoCase{"LinesOfAnyLength",
                    "MemTotal: 1000 kB\nJunk: " + std::string(70'000, 'x') + "\nMemFree: 200 kB\n",
                    MemoryUsage{1000 * KiB, 800 * KiB, 80}},
        MeminfoCase{"UnusedKeyNotANumberFailsAll",
                    "MemTotal: 1000 kB\nDirty: x kB\nMemFree: 200 kB\n", std::nullopt,
                    "line 2 \"Dirty: x kB\": Dirty \"x\""},
        MeminfoCase{"NegativeValue", "MemTotal: 1000 kB\nMemFree: -5 kB\n", std::nullopt,
                    "MemFree"},
        MeminfoCase{"ValueBeyond64Bits", "MemTotal: 18446744073709551616 kB\n", std::nullopt,
                    "MemTotal"},
        MeminfoCase{"UnitWithoutSpace", "MemTotal: 1000kB\n", std::nullopt, "\"1000kB\""},
        MeminfoCase{"EmptyValue", "MemTotal: 1000 kB\nCached:\n", std::nullopt, "Cached"},
        MeminfoCase{"NoTotal", "MemFree: 200 kB\n", std::nullopt, "MemTotal"},
        MeminfoCase{"ZeroTotal", "MemTotal: 0 kB\n", std::nullopt, "MemTotal"},
        MeminfoCase{"NoLines", "", std::nullopt, "MemTotal"},
        // 2^54 kB is 2^64 bytes: the total would wrap to 0.
        MeminfoCase{"TotalBeyond64Bits", "MemTotal: 18014398509481984 kB\nMemFree: 1 kB\n",
                    std::nullopt, "64 bits"},
        MeminfoCase{"LargestTotal", "MemTotal: 18014398509481983 kB\n",
                    MemoryUsage{18446744073709550592u, 18446744073709550592u, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- /proc/net/dev ----

struct Traffic {
  std::string Name;
  std::uint64_t BytesReceived;
  std::uint64_t BytesSent;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

void PrintTo(const Traffic& t, std::ostream* out) {
  *out << t.Name << " rx " << t.BytesReceived << " tx " << t.BytesSent;
}

struct NetDevCase {
  const char* name;
  std::string text;
  std::vector<Traffic> expected;
  const char* failureMentions = nullptr;  // null: no failure
};

class ParseNetDevTest : public ::testing::TestWithParam<NetDevCase> {};

TEST_P(ParseNetDevTest, Parses) {
  const InterfaceCountersList list = parseNetDev(GetParam().text);
  std::vector<Traffic> got;
  for (const auto& entry : list.Entries) {
    got.push_back({entry.Name, entry.BytesReceived, entry.BytesSent});
  }
  EXPECT_EQ(got, GetParam().expected);
  if (GetParam().failureMentions == nullptr) {
    EXPECT_FALSE(list.Failure.has_value()) << *list.Failure;
  } else {
    ASSERT_TRUE(list.Failure.has_value());
    EXPECT_NE(list.Failure->find(GetParam().failureMentions), std::string::npos) << *list.Failure;
  }
}

const std::string header = netDevHeader;
const std::string sixteen = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ParseNetDevTest,
    ::testing::Values(
        NetDevCase{"SixteenFields",
                   header + "  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n",
                   {{"eth0", 100, 200}}},
        NetDevCase{"NameUpToLastColon", header + "vlan:1:" + sixteen, {{"vlan:1", 1, 9}}},
        NetDevCase{"NoSpaceAfterColon",
                   header + "eth0:4294967296 2 3 4 5 6 7 8 9 10 11 12 13\n",
                   {{"eth0", 4294967296, 9}}},
        NetDevCase{"HeadingsSkippedWhateverTheyHold",
                   "a:" + sixteen + "b:" + sixteen + "c:" + sixteen,
                   {{"c", 1, 9}}},
        NetDevCase{
            "LineWithoutColonSkipped", header + "garbage line\n" + "lo:" + sixteen, {{"lo", 1, 9}}},
        NetDevCase{"EmptyNameSkipped", header + "   :" + sixteen + "lo:" + sixteen, {{"lo", 1, 9}}},
        NetDevCase{"UnreadFieldsIgnored",
                   header + "eth0: 1 2 3 4 5 x y z 9 10 11 12 13 junk 15 16\n",
                   {{"eth0", 1, 9}}},
        NetDevCase{"ExactlyThirteenFields",
                   header + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13\n",
                   {{"eth0", 1, 9}}},
        NetDevCase{"LargestCounter",
                   header + "eth0: 18446744073709551615 2 3 4 5 6 7 8 9 10 11 12 13\n",
                   {{"eth0", 18446744073709551615u, 9}}},
        NetDevCase{
            "NinthFieldFailsWithEarlierEntries",
            header + "lo:" + sixteen + "eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13\n" + "wlan0:" + sixteen,
            {{"lo", 1, 9}},
            "line 4 (eth0): field 9 \"x\""},
        NetDevCase{"FirstFieldFails",
                   header + "eth0: -1 2 3 4 5 6 7 8 9 10 11 12 13\n",
                   {},
                   "field 1 \"-1\""},
        NetDevCase{"CounterBeyond64Bits",
                   header + "eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13\n",
                   {},
                   "field 1"},
        NetDevCase{"FewerThanThirteenFields",
                   header + "lo:" + sixteen + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12\n",
                   {{"lo", 1, 9}},
                   "12 fields"},
        NetDevCase{"NothingAfterColon", header + "eth0:\n", {}, "0 fields"},
        NetDevCase{"OnlyHeadings", header, {}},
        NetDevCase{"FewerThanTwoLines", "Inter-|   Receive\n", {}}, NetDevCase{"Empty", "", {}},
        NetDevCase{"CarriageReturnsAndBlankLines",
                   header + "lo:" + sixteen + "\r\n\neth0: 5 2 3 4 5 6 7 8 6 10 11 12 13\r\n",
                   {{"lo", 1, 9}, {"eth0", 5, 6}}},
        NetDevCase{"LinesOfAnyLength",
                   header + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13" + std::string(70'000, ' ') +
                       "14\n" + "lo:" + sixteen,
                   {{"eth0", 1, 9}, {"lo", 1, 9}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseNetDevTest, EachCounterFromItsOwnColumn) {
  const InterfaceCountersList list = parseNetDev(
      header + "  eth0: 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116\n");
  ASSERT_EQ(list.Entries.size(), 1u);
  InterfaceCounters expected;
  expected.Name = "eth0";
  expected.BytesReceived = 101;
  expected.PacketsReceived = 102;
  expected.ReceiveErrors = 103;
  expected.ReceiveDrops = 104;
  expected.ReceiveFIFOErrors = 105;
  expected.BytesSent = 109;
  expected.PacketsSent = 110;
  expected.SendErrors = 111;
  expected.SendDrops = 112;
  expected.SendFIFOErrors = 113;
  EXPECT_EQ(list.Entries[0], expected);
}

// ---- statfs arithmetic ----

TEST(DiskUsageTest, UsedOverUsedPlusAvailable) {
  const DiskUsage usage = diskUsageFromBlocks(1000, 300, 200, 4096);
  EXPECT_EQ(usage.Total, 1000u * 4096);
  EXPECT_EQ(usage.Used, 700u * 4096);
  EXPECT_EQ(usage.UsedPercent, 77.77777777777779);  // 700 / 900, not 700 / 1000
}

TEST(DiskUsageTest, NothingUsedOrAvailableIsZero) {
  const DiskUsage usage = diskUsageFromBlocks(1000, 1000, 0, 4096);
  EXPECT_EQ(usage.Used, 0u);
  EXPECT_EQ(usage.UsedPercent, 0);
  EXPECT_EQ(diskUsageFromBlocks(0, 0, 0, 4096).UsedPercent, 0);
}

TEST(DiskUsageTest, FullForUsersWhileReservedBlocksRemain) {
  EXPECT_EQ(diskUsageFromBlocks(1000, 50, 0, 512).UsedPercent, 100);
}

TEST(DiskUsageTest, BeyondFourGiBOfBlocks) {
  // Sizes past 32 bits must survive the 32-bit build.
  const DiskUsage usage =
      diskUsageFromBlocks(8'000'000'000ull, 2'000'000'000ull, 1'000'000'000ull, 4096);
  EXPECT_EQ(usage.Total, 8'000'000'000ull * 4096);
  EXPECT_EQ(usage.Used, 6'000'000'000ull * 4096);
}

TEST(DiskUsageTest, ReadsTheFileSystemOfAPath) {
  const auto usage = readDiskUsage("/");
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_GT(usage->Total, 0u);
  EXPECT_GE(usage->UsedPercent, 0);
  EXPECT_LE(usage->UsedPercent, 100);
  const auto missing = readDiskUsage("/no/such/path/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "statfs /no/such/path/here: No such file or directory");
}

// ---- readers against fixture trees ----

TEST(ReadMemoryTest, FromTheFixtureTree) {
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  const auto usage = readMemory();
  ASSERT_TRUE(usage.has_value()) << usage.error();
  // 8000000 - 1100000 - 230000 - (2400000 + 370000) KiB
  EXPECT_EQ(usage->Total, 8000000 * KiB);
  EXPECT_EQ(usage->Used, 3900000 * KiB);
  EXPECT_DOUBLE_EQ(usage->UsedPercent, 48.75);
}

TEST(ReadMemoryTest, FailuresNameTheFile) {
  {
    ScopedEnv proc("HOST_PROC", fixture("proc/bad-meminfo").string());
    const auto usage = readMemory();
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error().find(fixture("proc/bad-meminfo/meminfo").string() + ": line 18"), 0u)
        << usage.error();
  }
  {
    ScopedEnv proc("HOST_PROC", fixture("proc/none").string());
    const auto usage = readMemory();
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error(),
              "read " + fixture("proc/none/meminfo").string() + ": No such file or directory");
  }
}

TEST(ReadInterfaceCountersTest, FromTheFixtureTree) {
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  const InterfaceCountersList list = readInterfaceCounters();
  EXPECT_FALSE(list.Failure.has_value());
  std::vector<std::string> names;
  for (const auto& entry : list.Entries) names.push_back(entry.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "vlan:1", "wlan0", "lan1"}));
  ASSERT_EQ(list.Entries.size(), 5u);
  EXPECT_EQ(list.Entries[3].BytesReceived, 4001u);
  EXPECT_EQ(list.Entries[3].SendFIFOErrors, 4013u);
}

TEST(ReadInterfaceCountersTest, UnreadableFileFailsWithNoEntries) {
  ScopedEnv proc("HOST_PROC", fixture("proc/none").string());
  const InterfaceCountersList list = readInterfaceCounters();
  EXPECT_TRUE(list.Entries.empty());
  ASSERT_TRUE(list.Failure.has_value());
  EXPECT_EQ(*list.Failure,
            "read " + fixture("proc/none/net/dev").string() + ": No such file or directory");
}

TEST(ProcRootTest, ReadAtEveryCall) {
  std::optional<ScopedEnv> proc;
  proc.emplace("HOST_PROC", fixture("host/proc").string());
  EXPECT_TRUE(readMemory().has_value());
  proc.reset();
  proc.emplace("HOST_PROC", fixture("proc/bad-meminfo").string());
  EXPECT_FALSE(readMemory().has_value());
}

TEST(ProcRootTest, RelativeRootFromTheWorkingDirectory) {
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(CINDRA_FIXTURES), 0);
  {
    ScopedEnv proc("HOST_PROC", "host/sys/..//proc/");
    const auto usage = readMemory();
    EXPECT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(readInterfaceCounters().Entries.size(), 5u);
  }
  EXPECT_EQ(::chdir(previous), 0);
  std::free(previous);
}

}  // namespace
}  // namespace cindra::hoststats
