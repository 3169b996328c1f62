#pragma once
// Samples for the tests of the sampler, the board and the published
// sample's encoding.

#include <cstddef>
#include <string>

#include "service/live/metrics.hpp"
#include "service/live/metrics_json.hpp"
#include "service/live/published_sample.hpp"

namespace cindra::service::fixtures {

inline Metrics sampleWith(double cpu, std::size_t sensors = 2) {
  Metrics sample;
  sample.CPUPercent = cpu;
  sample.RAMTotal = 8000000ull * 1024;
  sample.RAMUsed = 3900000ull * 1024;
  sample.RAMPercent = 48.75;
  for (std::size_t i = 0; i < sensors; ++i)
    sample.Temps["coretemp_core_" + std::to_string(i)] = 40.5 + static_cast<double>(i);
  sample.NetRx = 123456789;
  sample.NetRxRate = 1000000;
  sample.WiFiClients = {{"02:00:00:00:00:01", -42}, {"02:00:00:00:00:02", -67}};
  return sample;
}

// The link figures of sampleWith's stations.
inline StationLinks wlan0Stations() {
  return {{"02:00:00:00:00:01",
           {.Signal = -42, .TransmitRate = LinkRate{866.7, "VHT-MCS 9"}, .ConnectedSeconds = 8040}},
          {"02:00:00:00:00:02", {.Signal = -67, .ReceiveBytes = 12}}};
}

// A station with every figure a dump can give.
inline StationLink everyLinkFigure() {
  return {.Signal = -42,
          .SignalAverage = -43,
          .TransmitRate = LinkRate{866.7, "VHT-MCS 9"},
          .ReceiveRate = LinkRate{650, "VHT-MCS 7"},
          .ReceiveBytes = 1,
          .ReceivePackets = 2,
          .TransmitBytes = 3,
          .TransmitPackets = 4,
          .TransmitRetries = 5,
          .TransmitFailed = 6,
          .InactiveMilliseconds = 7,
          .ConnectedSeconds = 8};
}

// Views: each interface a stream names gets its own record with the list's
// generation as the last member; the selected one's reuses the plain
// record's encoding, and every name that is no current interface gets the
// one unknown record.
inline SampleViews viewsOf(const Metrics& sample, bool unknownIsPlain) {
  SampleViews views;
  views.Current = {"eth0", "lo", "wlan0"};
  views.Devices = 4;
  Metrics eth0 = sample;
  eth0.NetRxRate = 777;
  eth0.WiFiClients.clear();
  eth0.Stations.emplace();
  Metrics unknown = sample;
  unknown.NetRx = unknown.NetTx = 0;
  unknown.NetRxRate = unknown.NetTxRate = 0;
  unknown.WiFiClients.clear();
  unknown.Stations.emplace();
  views.Views = {{"wlan0", true, {}}, {"eth0", false, eth0}, {"", unknownIsPlain, unknown}};
  // The selected interface's view adds its stations' figures to the plain
  // record.
  views.Views[0].Sample.Stations = wlan0Stations();
  return views;
}

// The record of `sample` with viewsOf's generation as its last member.
inline std::string withDevicesMember(const Metrics& sample) {
  std::string record = *encodeMetrics(sample);
  record.insert(record.size() - 1, R"(,"devices":4)");
  return record;
}

}  // namespace cindra::service::fixtures
