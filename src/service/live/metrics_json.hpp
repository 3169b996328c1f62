#pragma once
// The JSON form of a sample.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "service/live/metrics.hpp"

namespace cindra::service {

// The compact JSON object of a sample (no line feed). Fails only for a float
// that is not finite: "json: unsupported value: NaN" (or +Inf, -Inf).
// With `trafficAt`, where the interface's members begin in it: what comes
// before is the same in every view of the sample.
std::expected<std::string, std::string> encodeMetrics(const Metrics& sample,
                                                      std::size_t* trafficAt = nullptr);

// An interface's members of a sample's record, from ,"net_rx": to the end of
// "wifi_clients", as encodeMetrics writes them.
std::expected<void, std::string> appendInterfaceMembers(std::string& out,
                                                        const InterfaceTraffic& traffic,
                                                        const service::WiFiClients& stations);

// `,"devices":N`: the device list's generation, the last member of the
// record of a stream whose page asked to learn of list changes (absent from
// the plain record, so a client written against it sees exactly that).
void appendDevicesMember(std::string& out, std::uint64_t generation);

// `,"stations":{...}`: each station's link figures as an object, keyed by
// address in ascending byte order, its members sorted and each absent
// figure left out:
//   "02:00:00:00:01:00":{"connected_seconds":3605,"inactive_ms":310,
//   "rx_bitrate":650,"rx_bitrate_info":"VHT-MCS 7 80MHz short GI VHT-NSS 2",
//   "rx_bytes":128811,"rx_packets":1051,"signal":-42,"signal_avg":-43,
//   "tx_bitrate":866.7,"tx_bitrate_info":"...","tx_bytes":54790,
//   "tx_failed":1,"tx_packets":340,"tx_retries":12}
// Bitrates in Mbit/s. Fails as encodeMetrics does (a bitrate is finite
// whenever the station dump gave it).
std::expected<void, std::string> appendStationsMember(std::string& out,
                                                      const StationLinks& stations);
// What appendStationsMember adds at most for these stations, give or take
// escapes: a reservation.
std::size_t stationsMemberSize(const StationLinks& stations);

}  // namespace cindra::service
