// The /proc/meminfo parser, and the reader against fixture trees.
#include "hoststats/linux/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::ScopedEnv;

// ---- /proc/meminfo ----

struct MeminfoCase {
  const char* name;
  // A std::string and not a literal, because one row builds a line of 70'000 characters.
  std::string text;
  std::optional<MemoryUsage> expected;  // none: a failure
  // Read only when a failure is expected: a part that the error must contain, not its full text.
  const char* failureMentions = "";
};

class ParseMeminfoTest : public ::testing::TestWithParam<MeminfoCase> {};

TEST_P(ParseMeminfoTest, Parses) {
  const auto usage = parseMeminfo(GetParam().text);
  // Returns early, so the code below may dereference expected without another check.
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

// The kB of meminfo are units of 1024 bytes and the results are in bytes: 1000 kB is expected as
// 1'024'000.
constexpr std::uint64_t KiB = 1024;

// Used is MemTotal less MemFree, Buffers, Cached and SReclaimable: 1000 - 200 - 100 - 300 - 100
// leaves 300, or 30 percent. A known key must parse even if the sum leaves it out, so a bad Dirty
// fails everything, while an unknown Foo is passed over. The unit is removed with its space, so "1
// kB000 kB" reads as 1000 but "1000kB" fails. The largest total, 2^54 - 1 kB, is 2^64 - 1024 bytes
// and still fits.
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

TEST(ReadMemoryTest, FromTheFixtureTree) {
  // Both the variable and the fixture are set before the call, since the reader takes its root
  // from the environment and has no parameter for it.
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  const auto usage = readMemory();
  ASSERT_TRUE(usage.has_value()) << usage.error();
  // 8000000 - 1100000 - 230000 - (2400000 + 370000) KiB
  EXPECT_EQ(usage->Total, 8000000 * KiB);
  EXPECT_EQ(usage->Used, 3900000 * KiB);
  // 3900000 / 8000000 is 0.4875, so the percentage runs from 0 to 100 and is not rounded to a
  // whole number.
  EXPECT_DOUBLE_EQ(usage->UsedPercent, 48.75);
}

TEST(ReadMemoryTest, FailuresNameTheFile) {
  {
    // Each case has its own block, so the first variable is gone before the second is set.
    ScopedEnv proc("HOST_PROC", fixture("proc/bad-meminfo").string());
    const auto usage = readMemory();
    ASSERT_FALSE(usage.has_value());
    // Position 0 means that the message starts with the path. Lines are counted from 1, so the bad
    // line of this fixture has to stay its 18th; what follows the number is left open.
    EXPECT_EQ(usage.error().find(fixture("proc/bad-meminfo/meminfo").string() + ": line 18"), 0u)
        << usage.error();
  }
  {
    ScopedEnv proc("HOST_PROC", fixture("proc/none").string());
    const auto usage = readMemory();
    ASSERT_FALSE(usage.has_value());
    // A file that cannot be opened is reported as "read", path and system message, while a parse
    // failure starts with the path itself.
    EXPECT_EQ(usage.error(),
              "read " + fixture("proc/none/meminfo").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace cindra::hoststats
