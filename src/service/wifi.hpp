#pragma once
// The WiFi station monitor: every 4 seconds it asks `iw` which stations are
// associated with the selected interface and publishes their signal
// strengths in state::wifiClients.

#include <chrono>
#include <string>
#include <string_view>

#include "cindra/state.hpp"

namespace cindra::service {

inline constexpr std::chrono::seconds wifiMonitorPause{4};

// Station address (as printed) to the signal strength in dBm of
// `iw dev NAME station dump` output. Stations without a readable "signal:"
// line get no entry; a later value for the same address replaces an earlier.
state::WiFiClients parseStationDump(std::string_view output);

// Runs `iw dev <dev> station dump` and parses its output. Any failure of the
// tool (missing, non-zero exit, killed, too slow) gives an empty map.
state::WiFiClients getSignalStrength(const std::string& dev);

// One pass of the monitor: with an interface selected, builds its map and
// replaces the published one; with none, leaves the published map alone.
void wifiMonitorPass();

// Passes separated by wifiMonitorPause, forever.
[[noreturn]] void wifiMonitorLoop();

// Runs wifiMonitorLoop on a detached thread of its own.
void startWiFiMonitor();

}  // namespace cindra::service
