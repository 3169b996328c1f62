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
// reset (the interface came back) or was stored by a sample that read it
// later than this one: no bytes can be told, so the rate is 0 rather than a
// difference that wraps to nearly 2^64.
double rateSince(std::uint64_t now, std::uint64_t stored) {
  return now < stored ? 0 : static_cast<double>(now - stored);
}

void addTraffic(Metrics& sample) {
  const std::string selected = state::selectedDevice.snapshot();
  if (selected.empty()) return;
  // Read before taking prevNetLock: the lock covers map work only.
  const hoststats::InterfaceCountersList counters = hoststats::readInterfaceCounters();
  if (counters.Failure) return;
  for (const hoststats::InterfaceCounters& entry : counters.Entries) {
    if (entry.Name != selected) continue;
    sample.NetRx = entry.BytesReceived;
    sample.NetTx = entry.BytesSent;
    std::lock_guard guard(state::prevNetLock);
    const auto [stored, added] = state::prevNetIO.try_emplace(entry.Name, entry);
    // A name seen for the first time stores its counters; its rates stay 0.
    if (!added) {
      sample.NetRxRate = rateSince(entry.BytesReceived, stored->second.BytesReceived);
      sample.NetTxRate = rateSince(entry.BytesSent, stored->second.BytesSent);
      stored->second = entry;
    }
  }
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

Metrics collectMetrics() {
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
  sample.Temps = sampleTemperatures();
  addTraffic(sample);
  {
    std::shared_lock guard(state::wifiClientsLock);
    sample.WiFiClients = state::wifiClients;
  }
  return sample;
}

void primeNetIO() {
  // Entries before a bad line are good ones; they prime as well.
  hoststats::InterfaceCountersList counters = hoststats::readInterfaceCounters();
  for (hoststats::InterfaceCounters& entry : counters.Entries) {
    std::string name = entry.Name;
    state::prevNetIO.insert_or_assign(std::move(name), std::move(entry));
  }
}

}  // namespace cindra::service
