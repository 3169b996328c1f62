#include "service/wifi.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "service/process.hpp"
#include "service/state.hpp"
#include "service/workers.hpp"

namespace cindra::service {

// One block per station, as a modern iw prints it (the bracket holds the
// per-antenna values, absent on some drivers):
//   Station 3c:22:fb:8e:41:07 (on wlan0)
//   	inactive time:	1250 ms
//   	rx bytes:	48213067
//   	...
//   	signal:  	-42 [-44, -45] dBm
//   	signal avg:	-43 [-45, -46] dBm
//   	tx bitrate:	866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2
// Only the "Station" and "signal:" lines matter; "signal avg:" and the
// beacon and ack signal lines do not begin with "signal:" and are skipped.
WiFiClients parseStationDump(std::string_view output) {
  WiFiClients stations;
  std::optional<std::string> current;
  for (std::string_view line : text::scanLines(output, text::toolOutputLines)) {
    line = text::trimSpace(line);
    if (line.starts_with("Station")) {
      // A "Station" line without an address ends the previous block too, so
      // its signal lines cannot land on the station before it.
      auto parts = text::fields(line);
      if (parts.size() >= 2)
        current.emplace(parts[1]);
      else
        current.reset();
    } else if (line.starts_with("signal:") && current) {
      auto parts = text::fields(line);
      if (parts.size() < 2) continue;
      if (auto value = text::parseInteger<std::intptr_t>(parts[1]))
        stations.insert_or_assign(*current, *value);
    }
  }
  return stations;
}

WiFiClients getSignalStrength(const std::string& dev) {
  auto output = runAndCapture("iw", {"dev", dev, "station", "dump"});
  if (!output) return {};
  return parseStationDump(*output);
}

bool wifiMonitorPassFor(const std::string& dev) {
  // The tool runs before the lock is taken, so a sampler never waits for it;
  // the old map is freed after the lock is released.
  auto output = runAndCapture("iw", {"dev", dev, "station", "dump"});
  WiFiClients fresh;
  if (output) fresh = parseStationDump(*output);
  {
    std::unique_lock writer(state::wifiClientsLock);
    state::wifiClients.swap(fresh);
  }
  return output.has_value();
}

void wifiMonitorPass() {
  std::string dev = state::selectedDevice.snapshot();
  // With nothing selected the last published map stays; the tool is not run.
  if (dev.empty()) return;
  (void)wifiMonitorPassFor(dev);
}

StationMonitor::StationMonitor(std::vector<std::string> wireless)
    : wireless_(std::move(wireless)) {}

std::optional<std::string> StationMonitor::due(const std::vector<std::string>& shown) {
  const bool changed = shown != lastShown_;
  if (changed) {
    lastShown_ = shown;
    ticks_ = 0;
  }
  const bool onTime = ticks_++ % wifiMonitorTicks == 0;
  if (shown.empty() || !onTime) return std::nullopt;
  std::lock_guard guard(lock_);
  // A newly shown interface is asked once, whatever the tool said before.
  if (changed) failed_.clear();
  if (running_) {
    // The pass for what is shown now follows the running one.
    if (changed) ticks_ = 0;
    return std::nullopt;
  }
  for (const std::string& dev : shown) {
    bool found = std::find(wireless_.begin(), wireless_.end(), dev) != wireless_.end();
    if (!found && dev == failed_) continue;
    running_ = true;
    return dev;
  }
  return std::nullopt;
}

void StationMonitor::passed(const std::string& dev, bool answered) {
  std::lock_guard guard(lock_);
  running_ = false;
  if (!answered)
    failed_ = dev;
  else if (failed_ == dev)
    failed_.clear();
}

void StationMonitor::tick(const std::vector<std::string>& shown) {
  auto dev = due(shown);
  if (!dev) return;
  auto pass = [this, dev = std::move(*dev)] { passed(dev, wifiMonitorPassFor(dev)); };
  if (auto* pool = workers())
    boost::asio::post(*pool, std::move(pass));
  else
    pass();
}

}  // namespace cindra::service
