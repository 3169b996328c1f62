// One sample of the machine's state for the dashboard.
#include "service/metrics.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "hoststats/hoststats.hpp"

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

// The bytes since the stored counter. A counter below the stored one was
// reset (the interface came back): no bytes can be told, so the rate is 0
// rather than a difference that wraps to nearly 2^64.
double rateSince(std::uint64_t now, std::uint64_t stored) {
  return now < stored ? 0 : static_cast<double>(now - stored);
}

// Every interface's counters go into the table, so that a change of the
// selection shows the new interface's rate at once.
void addTraffic(Metrics& sample, RateTable& rates) {
  const hoststats::InterfaceCountersList counters = hoststats::readInterfaceCounters();
  // Entries that come with a failure are not trusted; the table stays.
  if (counters.Failure) return;
  const std::string selected = state::selectedDevice.snapshot();
  RateTable fresh;
  for (const hoststats::InterfaceCounters& entry : counters.Entries) {
    const auto [slot, added] = fresh.try_emplace(entry.Name, StoredCounters{entry, 0});
    if (!added || selected.empty() || entry.Name != selected) continue;
    sample.NetRx = entry.BytesReceived;
    sample.NetTx = entry.BytesSent;
    // A name seen for the first time only stores its counters; its rates stay 0.
    if (const auto stored = rates.find(entry.Name); stored != rates.end()) {
      sample.NetRxRate = rateSince(entry.BytesReceived, stored->second.Counters.BytesReceived);
      sample.NetTxRate = rateSince(entry.BytesSent, stored->second.Counters.BytesSent);
    }
  }
  for (auto& [name, stored] : rates) {
    if (fresh.contains(name) || stored.Unseen + 1 > forgetUnseenAfter) continue;
    fresh.try_emplace(name, StoredCounters{std::move(stored.Counters), stored.Unseen + 1});
  }
  rates.swap(fresh);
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

Metrics collectMetrics(RateTable& rates, bool withTemperatures) {
  Metrics sample;
  sample.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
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
  addTraffic(sample, rates);
  {
    std::shared_lock guard(state::wifiClientsLock);
    sample.WiFiClients = state::wifiClients;
  }
  return sample;
}

void primeRates(RateTable& rates) {
  // Entries before a bad line are good ones; they prime as well.
  hoststats::InterfaceCountersList counters = hoststats::readInterfaceCounters();
  for (hoststats::InterfaceCounters& entry : counters.Entries) {
    std::string name = entry.Name;
    rates.insert_or_assign(std::move(name), StoredCounters{std::move(entry), 0});
  }
}

}  // namespace cindra::service
