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
  Metrics unknown = sample;
  unknown.NetRx = unknown.NetTx = 0;
  unknown.NetRxRate = unknown.NetTxRate = 0;
  unknown.WiFiClients.clear();
  views.Views = {{"wlan0", true, {}}, {"eth0", false, eth0}, {"", unknownIsPlain, unknown}};
  return views;
}

inline std::string withDevicesMember(const Metrics& sample) {
  Metrics copy = sample;
  copy.Devices = 4;
  return *encodeMetrics(copy);
}

}  // namespace cindra::service::fixtures
