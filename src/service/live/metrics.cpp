// One sample of the machine's state for the dashboard.
#include "service/live/metrics.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"
#include "service/live/sources.hpp"
#include "service/live/strongest_stations.hpp"

namespace cindra::service {

namespace {

// "sensor-41.12" for a sensor that has no name of its own: two decimals,
// correctly rounded, an exact tie going to the even digit (to_chars rounds
// the exact binary value, as printf's %.2f does).
std::string unnamedSensorKey(double celsius) {
  // Room for the digits of the largest double written without an exponent.
  std::array<char, 400> digits;
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), celsius,
                                          std::chars_format::fixed, 2);
  std::string key = "sensor-";
  if (error == std::errc()) key.append(digits.data(), end);
  return key;
}

// The named interface's traffic in the latest reading, or 0s.
void setTraffic(Metrics& sample, const RateTable& rates, std::string_view name) {
  InterfaceTraffic traffic;
  if (!name.empty()) traffic = trafficOf(rates, name).value_or(InterfaceTraffic{});
  sample.NetRx = traffic.Received;
  sample.NetTx = traffic.Sent;
  sample.NetRxRate = traffic.ReceiveRate;
  sample.NetTxRate = traffic.SendRate;
}

}  // namespace

std::map<std::string, double> sampleTemperatures(const hoststats::Temperatures& temperatures) {
  std::map<std::string, double> temps;
  // Readings that come with a failure are not trusted, not even the good ones.
  if (temperatures.Failure) return temps;
  for (const hoststats::TemperatureReading& reading : temperatures.Readings) {
    // 0 and below are left out (a sensor that is not there tends to read 0);
    // NaN and infinities go too, as no sample holding them could be sent.
    if (!(reading.Celsius > 0) || !std::isfinite(reading.Celsius)) continue;
    const std::string key = reading.Key.empty() ? unnamedSensorKey(reading.Celsius) : reading.Key;
    temps.insert_or_assign(key, reading.Celsius);
  }
  return temps;
}

Metrics collectMetrics(RateTable& rates, bool withTemperatures,
                       std::optional<std::chrono::steady_clock::time_point> readAt) {
  Metrics sample;
  // All at once, each on its own kind's thread; what has not answered
  // within its budget is left out as a failed reading is.
  SourceReading<TrafficReading> traffic(SourceKind::Traffic, readTraffic);
  SourceReading<std::expected<double, std::string>> cpu(SourceKind::CPU, hoststats::readCPUPercent);
  SourceReading<std::expected<hoststats::MemoryUsage, std::string>> memory(SourceKind::Memory,
                                                                           hoststats::readMemory);
  SourceReading<std::expected<hoststats::DiskUsage, std::string>> disk(
      SourceKind::Disk, [] { return hoststats::readDiskUsage(sampledFileSystem); });
  std::optional<SourceReading<hoststats::Temperatures>> temperatures;
  if (withTemperatures) temperatures.emplace(SourceKind::Temperatures, hoststats::readTemperatures);

  // The selected interface's traffic goes into the sample; every
  // interface's counters go into the table, so that a change of the
  // selection shows the new interface's rate at once. A failed reading
  // leaves the sample's traffic at 0.
  if (auto counters = traffic.take();
      counters && storeCounters(rates, counters->Counters, readAt.value_or(counters->ReadAt)))
    setTraffic(sample, rates, state::selectedDevice.snapshot());
  if (const auto percent = cpu.take(); percent && *percent) sample.CPUPercent = **percent;
  if (const auto usage = memory.take(); usage && *usage) {
    sample.RAMTotal = (*usage)->Total;
    sample.RAMUsed = (*usage)->Used;
    sample.RAMPercent = (*usage)->UsedPercent;
  }
  if (const auto usage = disk.take(); usage && *usage) {
    sample.DiskTotal = (*usage)->Total;
    sample.DiskUsed = (*usage)->Used;
    sample.DiskPercent = (*usage)->UsedPercent;
  }
  if (temperatures) {
    if (const auto read = temperatures->take()) sample.Temps = sampleTemperatures(*read);
  }
  sample.WiFiClients =
      strongestStations(signalsOf(state::wifiStations.snapshot(state::selectedDevice.snapshot())));
  return sample;
}

Metrics sampleOf(const Metrics& sample, const RateTable& rates, std::string_view name,
                 const service::StationLinks& stations) {
  Metrics view = sample;
  setTraffic(view, rates, name);
  view.Stations = strongestLinks(stations);
  view.WiFiClients = signalsOf(*view.Stations);
  return view;
}

}  // namespace cindra::service
