#include "service/live/strongest_stations.hpp"

#include <algorithm>
#include <vector>

namespace cindra::service {

namespace {

// Stations without a signal sort after all that have one.
bool strongerLink(const service::StationLinks::value_type& a,
                  const service::StationLinks::value_type& b) {
  if (!b.second.Signal) return a.second.Signal.has_value();
  return a.second.Signal && *a.second.Signal > *b.second.Signal;
}

bool strongerSignal(const service::WiFiClients::value_type& a,
                    const service::WiFiClients::value_type& b) {
  return a.second > b.second;
}

template <class Map, class Stronger>
Map strongest(const Map& stations, std::size_t most, Stronger stronger) {
  if (stations.size() <= most) return stations;
  std::vector<typename Map::const_iterator> order;
  order.reserve(stations.size());
  for (auto at = stations.begin(); at != stations.end(); ++at) order.push_back(at);
  // The map is in address order, so a stable sort by signal keeps the lower
  // address first among equal signals.
  std::stable_sort(order.begin(), order.end(),
                   [&stronger](const auto& a, const auto& b) { return stronger(*a, *b); });
  Map kept;
  for (std::size_t i = 0; i < most; ++i) kept.insert(*order[i]);
  return kept;
}

}  // namespace

service::WiFiClients strongestStations(const service::WiFiClients& stations, std::size_t most) {
  return strongest(stations, most, strongerSignal);
}

service::StationLinks strongestLinks(const service::StationLinks& stations, std::size_t most) {
  return strongest(stations, most, strongerLink);
}

}  // namespace cindra::service
