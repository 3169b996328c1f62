#pragma once
// The WiFi station monitor: every fourth second, while someone watches, it
// asks `iw` which stations are associated with the selected interface and
// publishes their signal strengths in state::wifiClients.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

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

// The pass for `dev`: its map replaces the published one. False when the
// tool failed for it (the map is then empty: not a wireless interface, or
// no tool).
bool wifiMonitorPassFor(const std::string& dev);

// The sampler's ticks drive the monitor: a pass every wifiMonitorTicks
// ticks while a wireless interface is shown, and on the first tick that
// shows another; none while nothing is shown, so that nobody watching costs
// no run of the tool. A shown interface the tool failed for is not asked
// again while it stays shown (its map is the empty one already), unless
// discovery found it wireless; a newly shown one is always asked once. Passes run on the worker
// pool, one at a time.
inline constexpr unsigned wifiMonitorTicks = 4;  // one tick a second

class StationMonitor {
 public:
  explicit StationMonitor(std::vector<std::string> wireless);

  // One tick with the interfaces the viewers see now (today at most one:
  // the selected interface, whose stations every sample carries).
  void tick(const std::vector<std::string>& shown);

  // What the tick decides, apart from running it: the interface to pass
  // for now, or none.
  std::optional<std::string> due(const std::vector<std::string>& shown);

  // What a pass found: whether the tool answered for `dev`.
  void passed(const std::string& dev, bool answered);

 private:
  const std::vector<std::string> wireless_;  // found by discovery
  std::vector<std::string> lastShown_;
  unsigned ticks_ = 0;
  // guards running_ and failed_, which the pass sets on the worker pool
  std::mutex lock_;
  bool running_ = false;
  std::string failed_;  // the last interface the tool failed for
};
}  // namespace cindra::service
