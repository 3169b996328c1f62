// The /proc/net/dev parser, and the reader against fixture trees.
#include "hoststats/linux/net_dev.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::netDevHeader;
using cindra::fixtures::ScopedEnv;

// ---- /proc/net/dev ----

struct Traffic {
  std::string Name;
  std::uint64_t BytesReceived;
  std::uint64_t BytesSent;
  // Lets EXPECT_EQ compare whole vectors, so the order and the number of entries are checked along
  // with the values.
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Traffic;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const Traffic& t, std::ostream* out) {
  *out << t.Name << " rx " << t.BytesReceived << " tx " << t.BytesSent;
}

struct NetDevCase {
  const char* name;
  std::string text;
  // Filled in for failing rows too: entries read before the bad line are kept.
  std::vector<Traffic> expected;
  const char* failureMentions = nullptr;  // null: no failure
};

class ParseNetDevTest : public ::testing::TestWithParam<NetDevCase> {};

TEST_P(ParseNetDevTest, Parses) {
  // The result can hold entries and a failure at once, so both are checked in every case.
  const InterfaceCountersList list = parseNetDev(GetParam().text);
  std::vector<Traffic> got;
  for (const auto& entry : list.Entries) {
    // Only the two byte counters are carried over; the remaining columns have a test of their own
    // below.
    got.push_back({entry.Name, entry.BytesReceived, entry.BytesSent});
  }
  EXPECT_EQ(got, GetParam().expected);
  if (GetParam().failureMentions == nullptr) {
    EXPECT_FALSE(list.Failure.has_value()) << *list.Failure;
  } else {
    ASSERT_TRUE(list.Failure.has_value());
    // Checks for a part of the message, so its wording may change around the line, name and field
    // given in the row.
    EXPECT_NE(list.Failure->find(GetParam().failureMentions), std::string::npos) << *list.Failure;
  }
}

const std::string header = netDevHeader;
// Each field holds its own number, so a correct parse gives 1 received (field 1) and 9 sent (field
// 9). The leading space and the line feed make a full line when a name and colon go in front.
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
  // Column n holds 100 + n, so two swapped columns cannot go unnoticed. 106 to 108 and 114 to 116
  // must turn up nowhere in the entry.
  const InterfaceCountersList list = parseNetDev(
      header + "  eth0: 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116\n");
  // Stops the test here if the list is empty, before Entries[0] is read.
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
  // The whole struct is compared, so a member not set above has to keep its default in the parsed
  // entry too.
  EXPECT_EQ(list.Entries[0], expected);
}

TEST(ReadInterfaceCountersTest, FromTheFixtureTree) {
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  const InterfaceCountersList list = readInterfaceCounters();
  EXPECT_FALSE(list.Failure.has_value());
  std::vector<std::string> names;
  for (const auto& entry : list.Entries) names.push_back(entry.Name);
  // The order of the file is kept, not sorted: eth0 comes before vlan:1, and lan1 is last.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "vlan:1", "wlan0", "lan1"}));
  ASSERT_EQ(list.Entries.size(), 5u);
  // Index 3 is wlan0, whose counters in the fixture are 4000 plus the field number: 4001 is field
  // 1 and 4013 field 13.
  EXPECT_EQ(list.Entries[3].BytesReceived, 4001u);
  EXPECT_EQ(list.Entries[3].SendFIFOErrors, 4013u);
}

// The reader returns a list even when the file cannot be opened, so callers have to look at
// Failure: an empty list alone may also mean a file with headings only.
TEST(ReadInterfaceCountersTest, UnreadableFileFailsWithNoEntries) {
  ScopedEnv proc("HOST_PROC", fixture("proc/none").string());
  const InterfaceCountersList list = readInterfaceCounters();
  EXPECT_TRUE(list.Entries.empty());
  ASSERT_TRUE(list.Failure.has_value());
  EXPECT_EQ(*list.Failure,
            "read " + fixture("proc/none/net/dev").string() + ": No such file or directory");
}

}  // namespace
}  // namespace cindra::hoststats
