#pragma once
// The stations a sample holds.

#include <cstddef>

#include "service/devices/wifi_clients.hpp"

namespace cindra::service {

// A sample holds at most this many stations: the strongest signals, the
// lower address first among equal ones. So one sample's size has a bound
// whatever associates with the interface.
inline constexpr std::size_t maxSampleStations = 256;
service::WiFiClients strongestStations(const service::WiFiClients& stations,
                                       std::size_t most = maxSampleStations);
// The same for link figures, stations without a signal after all that have
// one: its signals are strongestStations of the signals of `stations`.
service::StationLinks strongestLinks(const service::StationLinks& stations,
                                     std::size_t most = maxSampleStations);

}  // namespace cindra::service
