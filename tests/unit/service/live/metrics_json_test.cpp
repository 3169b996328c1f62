// The JSON record of a sample.
#include "service/live/metrics_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "service/live/json.hpp"

namespace {

using namespace std::string_view_literals;
namespace json = cindra::service::json;
using cindra::service::Metrics;

// Pins down the JSON text of a sample byte for byte, and the error that replaces it when a number
// has no JSON form. The sample built here serves two tests: one encodes it as it is and compares
// the whole record, the other spoils one float at a time and expects encodeMetrics to return a
// message instead. The devices member is checked on its own, since appendDevicesMember adds it to
// text that already exists.
Metrics fullSample() {
  Metrics m;
  m.Timestamp = 1717171717;
  m.CPUPercent = 77.77777777777779;
  m.RAMTotal = 8589934592;
  // The largest 64-bit value has to come out digit for digit, which a detour through double would
  // not allow.
  m.RAMUsed = 18446744073709551615u;
  m.RAMPercent = 0;
  m.DiskTotal = 500107862016;
  m.DiskUsed = 7;
  // Small enough to be written with an exponent, and without zero padding in it: 1e-7.
  m.DiskPercent = 1e-7;
  // "Zz" sorts before lower case, "é" (0xC3 0xA9) after every ASCII key.
  m.Temps = {{"z-last-ascii", 38},
             {"\u00e9-sensor", 51.25},
             {"cpu<thermal>", 45.5},
             {"Zz", 40},
             {"acpitz-0", 41.125}};
  // One more than 2^32, so a counter narrowed to 32 bits would show up as 1.
  m.NetRx = 4294967297;
  m.NetTx = 1;
  // As a double this rounds to 2^64. The record gives the shortest digits that read back to it,
  // filled up with zeros: 18446744073709552000, unlike the exact integer in RAMUsed.
  m.NetRxRate = 18446744073709551615.0;
  m.NetTxRate = 1000;
  // Given out of order; the record lists aa before bb.
  m.WiFiClients = {{"bb:00:00:00:00:01", -40}, {"aa:00:00:00:00:02", -71}};
  return m;
}

TEST(JsonMetrics, ExactRecords) {
  struct Case {
    const char* name;
    Metrics sample;
    std::string_view expected;
  };
  const Case cases[] = {
      {"full sample", fullSample(),
       R"({"ts":1717171717,"cpu_percent":77.77777777777779,"ram_total":8589934592,)"
       R"("ram_used":18446744073709551615,"ram_percent":0,"disk_total":500107862016,)"
       R"("disk_used":7,"disk_percent":1e-7,)"
       R"("temps":{"Zz":40,"acpitz-0":41.125,"cpu\u003cthermal\u003e":45.5,"z-last-ascii":38,)"
       "\"\u00e9-sensor\":51.25},"
       R"("net_rx":4294967297,"net_tx":1,"net_rx_rate":18446744073709552000,)"
       R"("net_tx_rate":1000,"wifi_clients":{"aa:00:00:00:00:02":-71,"bb:00:00:00:00:01":-40}})"},
      {"empty sample", Metrics{},
       R"({"ts":0,"cpu_percent":0,"ram_total":0,"ram_used":0,"ram_percent":0,)"
       R"("disk_total":0,"disk_used":0,"disk_percent":0,"temps":{},"net_rx":0,"net_tx":0,)"
       R"("net_rx_rate":0,"net_tx_rate":0,"wifi_clients":{}})"},
      // A stream that names its interface: every figure of one station,
      // none of another, sorted members, the description escaped as any
      // text.
      {"with the stations' link figures",
       [] {
         Metrics m;
         m.WiFiClients = {{"aa:00:00:00:00:02", -71}};
         // Figures that are set are written even at zero, as tx_failed shows, and unset ones are
         // left out, so bb becomes an empty object. An empty rate description is dropped too:
         // rx_bitrate has no info member beside it.
         m.Stations = cindra::service::StationLinks{
             {"aa:00:00:00:00:02",
              {.Signal = -71,
               .SignalAverage = -70,
               .TransmitRate = cindra::service::LinkRate{866.7, "VHT-MCS 9 <80MHz>"},
               .ReceiveRate = cindra::service::LinkRate{650, ""},
               .ReceiveBytes = 128811,
               .ReceivePackets = 1051,
               .TransmitBytes = 18446744073709551615u,
               .TransmitPackets = 340,
               .TransmitRetries = 12,
               .TransmitFailed = 0,
               .InactiveMilliseconds = 310,
               .ConnectedSeconds = 3605}},
             {"bb", {}}};
         return m;
       }(),
       R"({"ts":0,"cpu_percent":0,"ram_total":0,"ram_used":0,"ram_percent":0,)"
       R"("disk_total":0,"disk_used":0,"disk_percent":0,"temps":{},"net_rx":0,"net_tx":0,)"
       R"("net_rx_rate":0,"net_tx_rate":0,"wifi_clients":{"aa:00:00:00:00:02":-71},)"
       R"("stations":{"aa:00:00:00:00:02":{"connected_seconds":3605,"inactive_ms":310,)"
       R"("rx_bitrate":650,"rx_bytes":128811,"rx_packets":1051,"signal":-71,"signal_avg":-70,)"
       R"("tx_bitrate":866.7,"tx_bitrate_info":"VHT-MCS 9 \u003c80MHz\u003e",)"
       R"("tx_bytes":18446744073709551615,"tx_failed":0,"tx_packets":340,"tx_retries":12},)"
       R"("bb":{}}})"},
      {"with no stations",
       [] {
         Metrics m;
         // Present but empty gives "stations":{}, whereas the empty sample above, which never sets
         // it, has no such member.
         m.Stations.emplace();
         return m;
       }(),
       R"({"ts":0,"cpu_percent":0,"ram_total":0,"ram_used":0,"ram_percent":0,)"
       R"("disk_total":0,"disk_used":0,"disk_percent":0,"temps":{},"net_rx":0,"net_tx":0,)"
       R"("net_rx_rate":0,"net_tx_rate":0,"wifi_clients":{},"stations":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = cindra::service::encodeMetrics(c.sample);
    // Shows the encoder's message on failure and leaves the test before the missing record is
    // read.
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, c.expected);
  }
}

// The last member of the records of streams that asked for it.
TEST(JsonMetrics, DevicesMemberInFull) {
  // A generation of 0 is written like any other, and the largest keeps all its digits.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, R"(,"devices":0)"},
      {3, R"(,"devices":3)"},
      {18446744073709551615u, R"(,"devices":18446744073709551615)"},
  };
  for (const auto& [generation, expected] : cases) {
    // The text already there must stay in front. The member brings its own leading comma and no
    // closing brace, which is left to the caller.
    std::string out = "{";
    cindra::service::appendDevicesMember(out, generation);
    EXPECT_EQ(out, "{" + std::string(expected));
  }
}

// JSON has no form for NaN or the infinities, so one such value costs the whole record, wherever
// it sits.
TEST(JsonMetrics, NonFiniteFloatAnywhereFailsTheRecord) {
  // Being constexpr, these can be used in the lambdas below without a capture; a capturing lambda
  // would not convert to the function pointer in Case.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*spoil)(Metrics&);
    std::string_view message;
  };
  const Case cases[] = {
      {"NaN inside temps", [](Metrics& m) { m.Temps["cpu<thermal>"] = nan; },
       "json: unsupported value: NaN"},
      {"infinite CPU", [](Metrics& m) { m.CPUPercent = inf; }, "json: unsupported value: +Inf"},
      {"last member", [](Metrics& m) { m.NetTxRate = -inf; }, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case, so that the value spoiled in one cannot cause the failure
    // expected in the next.
    auto sample = fullSample();
    c.spoil(sample);
    const auto encoded = cindra::service::encodeMetrics(sample);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), c.message);
  }
}

}  // namespace
