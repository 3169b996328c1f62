#pragma once
// One sample of the machine's state, and how the sampler takes it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hoststats/hoststats.hpp"
#include "service/devices/wifi_clients.hpp"
#include "service/live/rate_table.hpp"

namespace cindra::service {

struct Metrics {
  std::int64_t Timestamp = 0;  // the wall-clock second the sampler took it in
  double CPUPercent = 0;
  std::uint64_t RAMTotal = 0;
  std::uint64_t RAMUsed = 0;
  double RAMPercent = 0;
  std::uint64_t DiskTotal = 0;
  std::uint64_t DiskUsed = 0;
  double DiskPercent = 0;
  std::map<std::string, double> Temps;
  std::uint64_t NetRx = 0;
  std::uint64_t NetTx = 0;
  double NetRxRate = 0;
  double NetTxRate = 0;
  service::WiFiClients WiFiClients;
  // The same stations' link figures, for a stream that names its interface
  // (and the history of one); absent from the plain record.
  std::optional<service::StationLinks> Stations;
};

// Takes one sample, all but its Timestamp (the sampler's to stamp, on its
// own clocks), and stores every interface's counters in `rates`, read
// at `readAt` (by default the moment the counters' thread began to read
// them). Never fails: a source that fails, or has not answered within its
// budget (sources.hpp), leaves its fields at 0 or empty. Without
// `withTemperatures` the temperatures are not read and stay empty.
Metrics collectMetrics(RateTable& rates, bool withTemperatures = true,
                       std::optional<std::chrono::steady_clock::time_point> readAt = {});

// The temperatures as a sample holds them: none when the reading reports a
// failure, readings above 0 only, unnamed sensors as "sensor-%.2f".
std::map<std::string, double> sampleTemperatures(const hoststats::Temperatures& temperatures);

// `sample` as a viewer of the interface `name` sees it: that interface's
// traffic in the latest reading in `rates` (0s when the reading did not
// list it) and the strongest of `stations`, with their link figures; the
// rest is the sample's.
Metrics sampleOf(const Metrics& sample, const RateTable& rates, std::string_view name,
                 const service::StationLinks& stations);

}  // namespace cindra::service
