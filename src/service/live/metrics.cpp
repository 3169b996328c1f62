// One sample of the machine's state for the dashboard.
#include "service/live/metrics.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"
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

// The selected interface's traffic goes into the sample; every interface's
// counters go into the table, so that a change of the selection shows the
// new interface's rate at once.
void addTraffic(Metrics& sample, RateTable& rates, std::chrono::steady_clock::time_point readAt) {
  // A failed reading leaves the sample's traffic at 0.
  if (!storeCounters(rates, hoststats::readInterfaceCounters(), readAt)) return;
  setTraffic(sample, rates, state::selectedDevice.snapshot());
}

}  // namespace

std::map<std::string, double> sampleTemperatures() {
  std::map<std::string, double> temps;
  const hoststats::Temperatures temperatures = hoststats::readTemperatures();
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
                       std::chrono::steady_clock::time_point readAt) {
  Metrics sample;
  sample.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The counters first, so that they are read at `readAt` and not after
  // the other sources, whose time varies from sample to sample.
  addTraffic(sample, rates, readAt);
  if (const auto cpu = hoststats::readCPUPercent()) sample.CPUPercent = *cpu;
  if (const auto memory = hoststats::readMemory()) {
    sample.RAMTotal = memory->Total;
    sample.RAMUsed = memory->Used;
    sample.RAMPercent = memory->UsedPercent;
  }
  if (const auto disk = hoststats::readDiskUsage("/")) {
    sample.DiskTotal = disk->Total;
    sample.DiskUsed = disk->Used;
    sample.DiskPercent = disk->UsedPercent;
  }
  if (withTemperatures) sample.Temps = sampleTemperatures();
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
