#pragma once
// What `iw dev NAME station dump` says of the stations associated with an
// interface: their signal strengths.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "service/devices/wifi_clients.hpp"

namespace cindra::service {

// The most stations one dump gives: twice what the largest access point
// holds (2,007), so that a dump of tiny blocks within the tool's output bound
// cannot make the service hold hundreds of thousands.
inline constexpr std::size_t maxDumpStations = 4096;

// Station address (as printed, bounded as text::boundedKey bounds keys) to
// the signal strength in dBm of `iw dev NAME station dump` output, for the
// first maxDumpStations addresses. Stations without a readable "signal:"
// line get no entry; a later value for the same address replaces an earlier.
WiFiClients parseStationDump(std::string_view output);

// Runs `iw dev <dev> station dump` and parses its output. Fails with the
// process runner's text when the tool does (missing, non-zero exit, killed,
// too slow).
std::expected<WiFiClients, std::string> readStationDump(const std::string& dev);

// As readStationDump, with any failure of the tool as an empty map.
WiFiClients getSignalStrength(const std::string& dev);

}  // namespace cindra::service
