#pragma once
// The WiFi station monitor: every 4 seconds it asks `iw` which stations are
// associated with the selected interface and publishes their signal
// strengths in state::wifiClients.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cindra::service {

inline constexpr std::chrono::seconds wifiMonitorPause{4};

// Station address to signal strength in dBm (the machine word: 32 bits on the
// Arm build, 64 on x86-64).
using WiFiClients = std::map<std::string, std::intptr_t>;

// Station address (as printed) to the signal strength in dBm of
// `iw dev NAME station dump` output. Stations without a readable "signal:"
// line get no entry; a later value for the same address replaces an earlier.
WiFiClients parseStationDump(std::string_view output);

// Runs `iw dev <dev> station dump` and parses its output. Any failure of the
// tool (missing, non-zero exit, killed, too slow) gives an empty map.
WiFiClients getSignalStrength(const std::string& dev);

// One pass of the monitor: with an interface selected, builds its map and
// replaces the published one; with none, leaves the published map alone.
void wifiMonitorPass();

// Passes separated by wifiMonitorPause, forever.
[[noreturn]] void wifiMonitorLoop();

// Runs wifiMonitorLoop on a detached thread of its own.
void startWiFiMonitor();

}  // namespace cindra::service
