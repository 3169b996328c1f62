// One sample of the machine's state for the dashboard.
#include "service/live/metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// A counter below the stored one was reset (the interface came back): no
// bytes can be told, so the rate is 0 rather than a difference that wraps
// to nearly 2^64.
double rateSince(std::uint64_t now, std::uint64_t stored,
                 std::chrono::steady_clock::duration elapsed) {
  return now < stored ? 0 : bytesPerSecond(now - stored, elapsed);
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

double bytesPerSecond(std::uint64_t rise, std::chrono::steady_clock::duration elapsed) {
  using Tenths = std::chrono::duration<std::int64_t, std::deci>;
  const std::int64_t tenths =
      std::max<std::int64_t>(1, std::chrono::round<Tenths>(elapsed).count());
  if (tenths == 10) return static_cast<double>(rise);
  return std::round(static_cast<double>(rise) * 10 / static_cast<double>(tenths));
}

std::optional<InterfaceTraffic> trafficOf(const RateTable& rates, std::string_view name) {
  const auto stored = rates.find(std::string(name));
  if (stored == rates.end() || stored->second.Unseen != 0) return std::nullopt;
  const StoredCounters& entry = stored->second;
  return InterfaceTraffic{entry.Counters.BytesReceived, entry.Counters.BytesSent, entry.ReceiveRate,
                          entry.SendRate};
}

bool storeCounters(RateTable& rates, const hoststats::InterfaceCountersList& counters,
                   std::chrono::steady_clock::time_point readAt) {
  // Entries that come with a failure are not trusted; the table stays.
  if (counters.Failure) return false;
  RateTable fresh;
  for (const hoststats::InterfaceCounters& entry : counters.Entries) {
    const auto [slot, added] = fresh.try_emplace(entry.Name, StoredCounters{entry, readAt});
    if (!added) continue;  // a name listed twice: the first is the one
    // A name seen for the first time, or now another device, only stores
    // its counters; its rates stay 0.
    const auto stored = rates.find(entry.Name);
    if (stored == rates.end() || stored->second.Counters.Identity != entry.Identity) continue;
    const StoredCounters& before = stored->second;
    const auto elapsed = readAt - before.ReadAt;
    slot->second.ReceiveRate =
        rateSince(entry.BytesReceived, before.Counters.BytesReceived, elapsed);
    slot->second.SendRate = rateSince(entry.BytesSent, before.Counters.BytesSent, elapsed);
  }
  for (auto& [name, stored] : rates) {
    if (fresh.contains(name) || stored.Unseen + 1 > forgetUnseenAfter) continue;
    // Its reading and its time stay, so that the rate on its return spans
    // the whole gap.
    StoredCounters kept = std::move(stored);
    ++kept.Unseen;
    fresh.try_emplace(name, std::move(kept));
  }
  rates.swap(fresh);
  return true;
}

service::WiFiClients strongestStations(const service::WiFiClients& stations, std::size_t most) {
  if (stations.size() <= most) return stations;
  std::vector<service::WiFiClients::const_iterator> order;
  order.reserve(stations.size());
  for (auto at = stations.begin(); at != stations.end(); ++at) order.push_back(at);
  // The map is in address order, so a stable sort by signal keeps the lower
  // address first among equal signals.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a->second > b->second; });
  service::WiFiClients kept;
  for (std::size_t i = 0; i < most; ++i) kept.insert(*order[i]);
  return kept;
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
      strongestStations(state::wifiStations.snapshot(state::selectedDevice.snapshot()));
  return sample;
}

Metrics sampleOf(const Metrics& sample, const RateTable& rates, std::string_view name,
                 const service::WiFiClients& stations) {
  Metrics view = sample;
  setTraffic(view, rates, name);
  view.WiFiClients = strongestStations(stations);
  return view;
}

std::vector<std::string> currentInterfaces(const RateTable& rates,
                                           const std::vector<std::string>& offered) {
  std::vector<std::string> names = offered;
  for (const auto& [name, stored] : rates)
    if (stored.Unseen == 0) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void primeRates(RateTable& rates, std::chrono::steady_clock::time_point readAt) {
  // Entries before a bad line are good ones; they prime as well.
  hoststats::InterfaceCountersList counters = hoststats::readInterfaceCounters();
  for (hoststats::InterfaceCounters& entry : counters.Entries) {
    std::string name = entry.Name;
    rates.insert_or_assign(std::move(name), StoredCounters{std::move(entry), readAt});
  }
}

}  // namespace cindra::service
