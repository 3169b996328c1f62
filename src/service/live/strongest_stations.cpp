#include "service/live/strongest_stations.hpp"

#include <algorithm>
#include <vector>

namespace cindra::service {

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

}  // namespace cindra::service
