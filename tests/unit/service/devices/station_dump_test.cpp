// The parser of `iw dev NAME station dump` output.
#include "service/devices/station_dump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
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
  std::string text = std::to_string(Limits::max());
  text.back() = '8';
  return text;
}

// Fits only where the machine word has 64 bits.
service::WiFiClients beyondThirtyTwoBits() {
  if constexpr (sizeof(std::intptr_t) >= 8)
    return {{"aa", static_cast<std::intptr_t>(INT64_C(-2147483649))}};
  return {};
}

// `count` blocks, then the first station again with another signal.
std::string manyStations(std::size_t count) {
  std::string dump;
  for (std::size_t i = 0; i < count; ++i)
    dump += "Station s" + std::to_string(100000 + i) + "\n\tsignal:  \t-50 dBm\n";
  return dump + "Station s100000\n\tsignal:  \t-40 dBm\n";
}

// What a dump of manyStations gives when the first `count` stations count.
service::WiFiClients firstStations(std::size_t count) {
  service::WiFiClients stations;
  for (std::size_t i = 0; i < count; ++i) stations["s" + std::to_string(100000 + i)] = -50;
  stations["s100000"] = -40;
  return stations;
}

const service::WiFiClients twoParsedStations{{"3c:22:fb:8e:41:07", -42},
                                             {"d8:3a:dd:10:9c:5e", -71}};

struct StationDumpCase {
  const char* name;
  std::string output;
  service::WiFiClients expected;
};

class ParseStationDump : public testing::TestWithParam<StationDumpCase> {};

TEST_P(ParseStationDump, Stations) {
  EXPECT_EQ(signalsOf(parseStationDump(GetParam().output)), GetParam().expected);
}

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

// The link figures, real blocks first: every field of a block, the ones the
// tool left out or printed in a form not read absent.
struct StationLinksCase {
  const char* name;
  std::string output;
  StationLinks expected;
};

class ParseStationLinks : public testing::TestWithParam<StationLinksCase> {};

TEST_P(ParseStationLinks, Figures) {
  EXPECT_EQ(parseStationDump(GetParam().output), GetParam().expected);
}

LinkRate rate(double mbps, std::string description = {}) {
  return LinkRate{mbps, std::move(description)};
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ParseStationLinks,
    testing::Values(
        // iw 5.19 on an access point, every figure in a different number.
        StationLinksCase{"VhtAccessPoint",
                         readFixture("iw/station-dump-two.txt"),
                         {{"3c:22:fb:8e:41:07",
                           {.Signal = -42,
                            .SignalAverage = -43,
                            .TransmitRate = rate(866.7, "VHT-MCS 9 80MHz short GI VHT-NSS 2"),
                            .ReceiveRate = rate(780.0, "VHT-MCS 8 80MHz short GI VHT-NSS 2"),
                            .ReceiveBytes = 48213067,
                            .ReceivePackets = 61842,
                            .TransmitBytes = 152904811,
                            .TransmitPackets = 118337,
                            .TransmitRetries = 2871,
                            .TransmitFailed = 12,
                            .InactiveMilliseconds = 1250,
                            .ConnectedSeconds = 3512}},
                          {"d8:3a:dd:10:9c:5e",
                           {.Signal = -71,
                            .SignalAverage = -69,
                            .TransmitRate = rate(65.0, "MCS 7"),
                            .ReceiveRate = rate(26.0, "MCS 3"),
                            .ReceiveBytes = 903114,
                            .ReceivePackets = 7105,
                            .TransmitBytes = 2214890,
                            .TransmitPackets = 4522,
                            .TransmitRetries = 611,
                            .TransmitFailed = 3,
                            .InactiveMilliseconds = 8630,
                            .ConnectedSeconds = 187}}}},
        // Debian 12's iw on its 6.1 kernel, mac80211_hwsim: no text after
        // the bitrates, "expected throughput:" with the unit attached.
        StationLinksCase{"RealKernelHwsimAccessPoint",
                         readFixture("iw/station-dump-hwsim-ap.txt"),
                         {{"02:00:00:00:01:00",
                           {.Signal = -30,
                            .SignalAverage = -30,
                            .TransmitRate = rate(1.0),
                            .ReceiveRate = rate(24.0),
                            .ReceiveBytes = 1098,
                            .ReceivePackets = 10,
                            .TransmitBytes = 409,
                            .TransmitPackets = 4,
                            .TransmitRetries = 0,
                            .TransmitFailed = 0,
                            .InactiveMilliseconds = 4364,
                            .ConnectedSeconds = 10}},
                          {"02:00:00:00:02:00",
                           {.Signal = -30,
                            .SignalAverage = -30,
                            .TransmitRate = rate(1.0),
                            .ReceiveRate = rate(36.0),
                            .ReceiveBytes = 1222,
                            .ReceivePackets = 11,
                            .TransmitBytes = 409,
                            .TransmitPackets = 4,
                            .TransmitRetries = 0,
                            .TransmitFailed = 0,
                            .InactiveMilliseconds = 3852,
                            .ConnectedSeconds = 9}}}},
        // A client's view of its access point: HE rates with the width first.
        StationLinksCase{
            "ManagedHe",
            readFixture("iw/station-dump-managed.txt"),
            {{"9c:c9:eb:27:5a:10",
              {.Signal = -58,
               .SignalAverage = -57,
               .TransmitRate = rate(1200.9, "80MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0"),
               .ReceiveRate = rate(960.7, "80MHz HE-MCS 9 HE-NSS 2 HE-GI 0 HE-DCM 0"),
               .ReceiveBytes = 1844296337,
               .ReceivePackets = 1432118,
               .TransmitBytes = 87412290,
               .TransmitPackets = 512906,
               .TransmitRetries = 40331,
               .TransmitFailed = 17,
               .InactiveMilliseconds = 36,
               .ConnectedSeconds = 9513}}}},
        // A newer iw with an EHT transmit rate and byte counts past 32 bits.
        StationLinksCase{
            "NewerIwEht",
            readFixture("iw/station-dump-eht.txt"),
            {{"4c:77:cb:90:12:ab",
              {.Signal = -47,
               .SignalAverage = -46,
               .TransmitRate = rate(2882.3, "320MHz EHT-MCS 13 EHT-NSS 2 EHT-GI 0"),
               .ReceiveRate = rate(2401.9, "160MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0"),
               .ReceiveBytes = UINT64_C(7723919128),
               .ReceivePackets = 5213088,
               .TransmitBytes = 412877012,
               .TransmitPackets = 2001433,
               .TransmitRetries = 188342,
               .TransmitFailed = 91,
               .InactiveMilliseconds = 12,
               .ConnectedSeconds = 40210}}}},
        // An older iw (3.x, ath9k): HT rates as "MCS 7"; a second station
        // with neither receive rate nor connected time nor signal average.
        StationLinksCase{"OlderIw",
                         readFixture("iw/station-dump-old-iw.txt"),
                         {{"00:1a:2b:3c:4d:5e",
                           {.Signal = -55,
                            .SignalAverage = -54,
                            .TransmitRate = rate(65.0, "MCS 7"),
                            .ReceiveRate = rate(54.0),
                            .ReceiveBytes = 4429530,
                            .ReceivePackets = 36458,
                            .TransmitBytes = 1766358,
                            .TransmitPackets = 9307,
                            .TransmitRetries = 1253,
                            .TransmitFailed = 8,
                            .InactiveMilliseconds = 2360,
                            .ConnectedSeconds = 1203}},
                          {"00:1a:2b:3c:4d:6f",
                           {.Signal = -71,
                            .TransmitRate = rate(1.0),
                            .ReceiveBytes = 91812,
                            .ReceivePackets = 702,
                            .TransmitBytes = 40337,
                            .TransmitPackets = 215,
                            .TransmitRetries = 0,
                            .TransmitFailed = 0,
                            .InactiveMilliseconds = 30}}}},
        // A FullMAC driver (brcmfmac) gives few figures: no retries, no
        // receive rate, no average; its zeros are real zeros.
        StationLinksCase{"FullMacFewFigures",
                         readFixture("iw/station-dump-brcmfmac.txt"),
                         {{"b8:27:eb:11:22:33",
                           {.Signal = -51,
                            .TransmitRate = rate(72.2),
                            .ReceiveBytes = 0,
                            .ReceivePackets = 0,
                            .TransmitBytes = 0,
                            .TransmitPackets = 0,
                            .TransmitFailed = 0,
                            .InactiveMilliseconds = 0,
                            .ConnectedSeconds = 340}}}},
        StationLinksCase{"BlockWithoutFigures", "Station aa (on wlan0)\n", {{"aa", {}}}},
        // The rest of a bitrate line is its description, its runs of white
        // space as single spaces; the unit must be iw's.
        StationLinksCase{"BitrateForms",
                         "Station aa\n\ttx bitrate:\t 6.5  MBit/s\tMCS 0 \t\n"
                         "\trx bitrate:\t54.0 Mbit/s\nStation bb\n\ttx bitrate:\t54.0MBit/s\n"
                         "\trx bitrate:\tunknown\nStation cc\n\ttx bitrate:\t-1.0 MBit/s\n"
                         "\trx bitrate:\tnan MBit/s\nStation dd\n\ttx bitrate:\t1e3 MBit/s x\n",
                         {{"aa", {.TransmitRate = rate(6.5, "MCS 0")}},
                          {"bb", {}},
                          {"cc", {}},
                          {"dd", {.TransmitRate = rate(1000, "x")}}}},
        StationLinksCase{
            "OverlongDescriptionDropped",
            "Station aa\n\ttx bitrate:\t1.0 MBit/s " + std::string(129, 'x') +
                "\n\trx bitrate:\t2.0 MBit/s " + std::string(128, 'y') + "\n",
            {{"aa", {.TransmitRate = rate(1.0), .ReceiveRate = rate(2.0, std::string(128, 'y'))}}}},
        // Counts are whole numbers alone; times carry iw's unit.
        StationLinksCase{"UnreadableCountsAbsent",
                         "Station aa\n\trx bytes:\t-1\n\ttx bytes:\t12 bytes\n"
                         "\trx packets:\t1.5\n\ttx packets:\t18446744073709551616\n"
                         "\ttx retries:\t\n\ttx failed:\t0x10\n"
                         "\tinactive time:\t310\tus\n\tconnected time:\t3605 s\n"
                         "\tsignal avg:\tdBm\n",
                         {{"aa", {}}}},
        StationLinksCase{
            "CountsAtTheirLimits",
            "Station aa\n\trx bytes:\t18446744073709551615\n"
            "\tinactive time:\t310\n\tconnected time:\t0 seconds\n",
            {{"aa",
              {.ReceiveBytes = UINT64_MAX, .InactiveMilliseconds = 310, .ConnectedSeconds = 0}}}},
        // A bad later line leaves the earlier figure; a good one replaces it.
        StationLinksCase{"LaterLinesReplace",
                         "Station aa\n\trx bytes:\t5\n\trx bytes:\tmany\n"
                         "\ttx bytes:\t5\n\ttx bytes:\t6\n",
                         {{"aa", {.ReceiveBytes = 5, .TransmitBytes = 6}}}},
        // Figures before any station, and after a "Station" line without an
        // address, belong to nobody; the next address opens a block again.
        StationLinksCase{"StationLineWithoutAddress",
                         "\trx bytes:\t1\nStation aa (on wlan0)\n\trx bytes:\t2\n"
                         "Station\n\trx bytes:\t3\n\tconnected time:\t4 seconds\n"
                         "Station bb\n\ttx bytes:\t5\n",
                         {{"aa", {.ReceiveBytes = 2}}, {"bb", {.TransmitBytes = 5}}}},
        // Only iw's keys in its letter case, with white space after the colon.
        StationLinksCase{"OtherKeysIgnored",
                         "Station aa\n\tRX bytes:\t1\n\trx bytes :\t2\n\trx bytes:3\n"
                         "\tbeacon signal avg:\t-9 dBm\n\tlast ack signal:-8 dBm\n"
                         "\tavg ack signal:\t-7 dBm\n\trx drop misc:\t6\n",
                         {{"aa", {}}}},
        StationLinksCase{
            "CrLf",
            "Station aa (on wlan0)\r\n\trx bytes:\t7\r\n"
            "\ttx bitrate:\t6.0 MBit/s\r\n\tconnected time:\t9 seconds\r\n",
            {{"aa", {.TransmitRate = rate(6.0), .ReceiveBytes = 7, .ConnectedSeconds = 9}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cindra::service
