#pragma once
// What `iw dev NAME station dump` says of the stations associated with an
// interface: each one's link figures.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "service/devices/wifi_clients.hpp"

namespace cindra::service {

// A bitrate's description longer than this is not kept (the rate is): the
// longest that iw prints today is about 50 bytes.
inline constexpr std::size_t maxLinkDescription = 128;

// The most stations one dump gives: twice what the largest access point
// holds (2,007), so that a dump of tiny blocks within the tool's output bound
// cannot make the service hold hundreds of thousands.
inline constexpr std::size_t maxDumpStations = 4096;

// Station address (as printed, bounded as text::boundedKey bounds keys) to
// its link figures in `iw dev NAME station dump` output, for the first
// maxDumpStations addresses. Every "Station" line with an address opens a
// block; a later block for the same address replaces the earlier one's
// figures field by field, and a later line of a field replaces an earlier
// one.
StationLinks parseStationDump(std::string_view output);

// Runs `iw dev <dev> station dump` and parses its output. Fails with the
// process runner's text when the tool does (missing, non-zero exit, killed,
// too slow).
std::expected<StationLinks, std::string> readStationDump(const std::string& dev);

}  // namespace cindra::service
