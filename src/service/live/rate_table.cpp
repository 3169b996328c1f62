#include "service/live/rate_table.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "service/live/sources.hpp"

namespace cindra::service {

namespace {

// A counter below the stored one was reset (the interface came back): no
// bytes can be told, so the rate is 0 rather than a difference that wraps
// to nearly 2^64.
double rateSince(std::uint64_t now, std::uint64_t stored,
                 std::chrono::steady_clock::duration elapsed) {
  return now < stored ? 0 : bytesPerSecond(now - stored, elapsed);
}

}  // namespace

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

std::vector<std::string> currentInterfaces(const RateTable& rates,
                                           const std::vector<std::string>& offered) {
  std::vector<std::string> names = offered;
  for (const auto& [name, stored] : rates)
    if (stored.Unseen == 0) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TrafficReading readTraffic() {
  const std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now();
  return {readAt, hoststats::readInterfaceCounters()};
}

void primeRates(RateTable& rates, std::optional<std::chrono::steady_clock::time_point> readAt) {
  // Entries before a bad line are good ones; they prime as well.
  SourceReading<TrafficReading> reading(SourceKind::Traffic, readTraffic);
  auto taken = reading.take();
  if (!taken) return;
  hoststats::InterfaceCountersList& counters = taken->Counters;
  const std::chrono::steady_clock::time_point at = readAt.value_or(taken->ReadAt);
  for (hoststats::InterfaceCounters& entry : counters.Entries) {
    std::string name = entry.Name;
    rates.insert_or_assign(std::move(name), StoredCounters{std::move(entry), at});
  }
}

}  // namespace cindra::service
