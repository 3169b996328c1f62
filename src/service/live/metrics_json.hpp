#pragma once
// The JSON form of a sample.

#include <cstddef>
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

}  // namespace cindra::service
