// The parser of `iw dev NAME station dump` output.
#include "service/devices/station_dump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/bounded_key.hpp"
#include "fixture_file.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::readFixture;

using Limits = std::numeric_limits<std::intptr_t>;

// Both limits end in 7 (2147483647, 9223372036854775807), so the next value
// up is the same text with an 8 at the end.
std::string oneAboveMax() {
  // Worked on as text because adding one to the largest signed value would overflow, which is
  // undefined. With a 32-bit word, 2147483647 becomes 2147483648.
  std::string text = std::to_string(Limits::max());
  text.back() = '8';
  return text;
}

// Fits only where the machine word has 64 bits.
service::WiFiClients beyondThirtyTwoBits() {
  // The value is one below the 32-bit minimum of -2147483648. This function is not a template, so
  // the branch is compiled even where it is not taken, and the cast keeps the literal in the
  // word's own type there.
  if constexpr (sizeof(std::intptr_t) >= 8)
    return {{"aa", static_cast<std::intptr_t>(INT64_C(-2147483649))}};
  // With a narrower word the signal line is ignored as out of range. It is the only one in its
  // block, so the station gets no entry at all rather than a clipped value.
  return {};
}

// `count` blocks, then the first station again with another signal.
std::string manyStations(std::size_t count) {
  std::string dump;
  // Counting from 100000 keeps the names distinct and, up to 900000 stations, equally long. A
  // count of 3 gives s100000, s100001 and s100002, each at -50.
  for (std::size_t i = 0; i < count; ++i)
    dump += "Station s" + std::to_string(100000 + i) + "\n\tsignal:  \t-50 dBm\n";
  // The repeated block shows whether a full map still takes updates: a limit on stations must turn
  // away new addresses, yet let a known one change its signal.
  return dump + "Station s100000\n\tsignal:  \t-40 dBm\n";
}

// What a dump of manyStations gives when the first `count` stations count.
service::WiFiClients firstStations(std::size_t count) {
  service::WiFiClients stations;
  // Names must be built exactly as in manyStations, or the two would disagree on every key.
  for (std::size_t i = 0; i < count; ++i) stations["s" + std::to_string(100000 + i)] = -50;
  // Has to follow the loop, which would otherwise set this station back to -50. For a limit of N,
  // the dump of N + 2 stations loses its last two, while the first still moves to -40.
  stations["s100000"] = -40;
  return stations;
}

// Expected of both the plain and the CRLF listing, so a carriage return must not end up in an
// address or spoil a value.
const service::WiFiClients twoParsedStations{{"3c:22:fb:8e:41:07", -42},
                                             {"d8:3a:dd:10:9c:5e", -71}};

struct StationDumpCase {
  // Used as the test's suffix, so it must be unique in the table and hold only letters, digits and
  // underscores.
  const char* name;
  std::string output;
  // A station without a usable signal line is left out, not listed with 0; a printed signal of 0
  // is an entry like the others.
  service::WiFiClients expected;
};

class ParseStationDump : public testing::TestWithParam<StationDumpCase> {};

TEST_P(ParseStationDump, Stations) {
  // Compares whole maps, so a station too many or too few fails the case just as a wrong signal
  // does.
  EXPECT_EQ(parseStationDump(GetParam().output), GetParam().expected);
}

// Many cases turn on which station is current. In BareStationEndsTheBlock, a Station line without
// an address clears it, so -2 and -3 belong to nobody until bb begins. A bad value changes
// nothing: -42dBm is refused because the whole word must be a number, and the later -47 still goes
// to aa. The keywords differ in strictness: Stationary opens a block, since a word starting with
// Station is enough, but signal: must be a word of its own, so signal:-45 is ignored. The last
// usable signal of an address wins, even across blocks.
INSTANTIATE_TEST_SUITE_P(
    Listings, ParseStationDump,
    testing::Values(
        // Per-antenna values in brackets after the value, "signal avg:",
        // "last ack signal:" and "avg ack signal:" lines with other numbers.
        StationDumpCase{"TwoStations", readFixture("iw/station-dump-two.txt"), twoParsedStations},
        StationDumpCase{"TwoStationsCrLf", readFixture("iw/station-dump-two-crlf.txt"),
                        twoParsedStations},
        // A client's view of its access point adds "beacon signal avg:".
        StationDumpCase{"ManagedWithBeaconLines",
                        readFixture("iw/station-dump-managed.txt"),
                        {{"9c:c9:eb:27:5a:10", -58}}},
        // Debian 12's iw on its 6.1 kernel: the access point of
        // mac80211_hwsim radios with two stations, no per-chain values,
        // "beacon interval:100" with no space after the colon.
        StationDumpCase{"RealKernelHwsimAccessPoint",
                        readFixture("iw/station-dump-hwsim-ap.txt"),
                        {{"02:00:00:00:01:00", -30}, {"02:00:00:00:02:00", -30}}},
        StationDumpCase{"Empty", "", {}},
        StationDumpCase{
            "NoChainValues", "Station aa (on wlan0)\n\tsignal:  \t-61 dBm\n", {{"aa", -61}}},
        StationDumpCase{"IgnoredSignalLinesKeepStationCurrent",
                        "Station aa\n\tsignal:  \t-42dBm\n\tsignal:\n\tsignal:  \t-47 dBm\n",
                        {{"aa", -47}}},
        StationDumpCase{"MalformedValuesLeaveEarlierOne",
                        "Station aa\nsignal: -50\n"
                        "signal: +-5\nsignal: --5\nsignal: -\nsignal: +\nsignal: 4.5\n"
                        "signal: 0x1f\nsignal: 1e3\nsignal: \u221242\nsignal: \uff15\n"
                        "signal: -4,2\nsignal:\n",
                        {{"aa", -50}}},
        StationDumpCase{"SignsAndLeadingZeros",
                        "Station aa\nsignal: +7 dBm\nStation bb\nsignal: -007\nStation cc\n"
                        "signal: 0",
                        {{"aa", 7}, {"bb", -7}, {"cc", 0}}},
        StationDumpCase{"LimitsOfTheMachineWord",
                        "Station lo\nsignal: " + std::to_string(Limits::min()) +
                            "\nStation hi\nsignal: +" + std::to_string(Limits::max()) +
                            "\nStation over\nsignal: " + oneAboveMax() + "\n",
                        {{"lo", Limits::min()}, {"hi", Limits::max()}}},
        StationDumpCase{"BeyondSixtyFourBits",
                        "Station aa\nsignal: -3\nsignal: -9223372036854775809\n"
                        "signal: 18446744073709551616\nStation bb\n"
                        "signal: 99999999999999999999999\n",
                        {{"aa", -3}}},
        StationDumpCase{"BeyondThirtyTwoBits", "Station aa\nsignal: -2147483649 dBm\n",
                        beyondThirtyTwoBits()},
        StationDumpCase{"BareStationEndsTheBlock",
                        "Station aa\nsignal: -1\nStation\nsignal: -2\n\tStation \t\n"
                        "signal: -3\nStation bb\nsignal: -4\n",
                        {{"aa", -1}, {"bb", -4}}},
        StationDumpCase{"SignalBeforeAnyStation",
                        "signal: -5\nStation aa\n\tinactive time:\t4 ms\nStation bb\n"
                        "signal: -6\n",
                        {{"bb", -6}}},
        // An address of any length is a key of bounded length, one per
        // address.
        StationDumpCase{"LongAddresses",
                        "Station " + std::string(3000, 'a') + "1\nsignal: -1\nStation " +
                            std::string(3000, 'a') + "2\nsignal: -2\n",
                        {{text::boundedKey(std::string(3000, 'a') + "1"), -1},
                         {text::boundedKey(std::string(3000, 'a') + "2"), -2}}},
        StationDumpCase{"MostStations", manyStations(maxDumpStations + 2),
                        firstStations(maxDumpStations)},
        StationDumpCase{"SameAddressTwice",
                        "Station aa\nsignal: -1\nStation bb\nsignal: -2\nStation aa\nsignal: -3",
                        {{"aa", -3}, {"bb", -2}}},
        StationDumpCase{
            "TwoSignalLinesInOneBlock", "Station aa\nsignal: -1\nsignal: -9\n", {{"aa", -9}}},
        StationDumpCase{"OtherLetterCasesIgnored",
                        "station xx\nsignal: -1\nSTATION yy\nsignal: -2\n"
                        "Station aa\nsignal: -3\nSignal: -4\nSIGNAL: -5\n",
                        {{"aa", -3}}},
        StationDumpCase{"OnlySignalColonCounts",
                        "Station aa\nsignal: -40\nsignal -41\nsignals: -42\n"
                        "signal avg:\t-43\nsignal\t: -44\nsignal:-45\n",
                        {{"aa", -40}}},
        StationDumpCase{"AddressAsPrinted",
                        "Station 3C:22:FB:8E:41:07 (on wlan0)\nsignal: -30\n"
                        "Stationary 3c-22-fb\nsignal: -31\n",
                        {{"3C:22:FB:8E:41:07", -30}, {"3c-22-fb", -31}}},
        StationDumpCase{"UnicodeSpace",
                        "\u00a0Station\u2003aa\u3000\n\u2028signal:\u2002-8\u00a0[-9]\u0085\n",
                        {{"aa", -8}}},
        StationDumpCase{"OverlongLineStopsReading",
                        "Station aa\nsignal: -1\n" + std::string(65536, 'x') +
                            "\nsignal: -2\nStation bb\nsignal: -3\n",
                        {{"aa", -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindra::service
