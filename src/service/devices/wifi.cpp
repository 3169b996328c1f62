#include "service/devices/wifi.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <mutex>
#include <optional>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "service/devices/state.hpp"
#include "service/os/process.hpp"
#include "service/os/workers.hpp"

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
  // The tool runs before the lock is taken, so a sampler never waits for it.
  auto output = runAndCapture("iw", {"dev", dev, "station", "dump"});
  WiFiClients fresh;
  if (output) fresh = parseStationDump(*output);
  state::wifiStations.replace(dev, std::move(fresh));
  return output.has_value();
}

StationMonitor::StationMonitor(std::vector<std::string> wireless)
    : wireless_(std::move(wireless)) {}

std::vector<std::string> StationMonitor::due(const std::vector<std::string>& shown) {
  std::lock_guard guard(lock_);
  // An interface shown anew starts afresh: asked at once, whatever the
  // tool said before.
  std::erase_if(courses_, [&shown](const auto& entry) {
    return std::find(shown.begin(), shown.end(), entry.first) == shown.end();
  });
  if (running_) return {};
  std::vector<std::string> now;
  for (const std::string& dev : shown) {
    Course& course = courses_[dev];
    if (course.Ticks++ % wifiMonitorTicks != 0) continue;
    const bool wireless = std::find(wireless_.begin(), wireless_.end(), dev) != wireless_.end();
    if (course.Failed && !wireless) continue;
    now.push_back(dev);
  }
  running_ = !now.empty();
  return now;
}

void StationMonitor::passed(const std::string& dev, bool answered) {
  std::lock_guard guard(lock_);
  // One that stopped being shown meanwhile has no course to mark.
  if (auto course = courses_.find(dev); course != courses_.end()) course->second.Failed = !answered;
}

void StationMonitor::finished() {
  std::lock_guard guard(lock_);
  running_ = false;
}

void StationMonitor::tick(const std::vector<std::string>& shown) {
  // The maps of interfaces nobody shows go; the selected one's stays for
  // /metrics and the plain stream, as it always has.
  std::vector<std::string> keep = shown;
  keep.push_back(state::selectedDevice.snapshot());
  state::wifiStations.retain(keep);
  std::vector<std::string> devs = due(shown);
  if (devs.empty()) return;
  auto pass = [this, devs = std::move(devs)] {
    for (const std::string& dev : devs) passed(dev, wifiMonitorPassFor(dev));
    finished();
  };
  if (auto* pool = workers())
    boost::asio::post(*pool, std::move(pass));
  else
    pass();
}

}  // namespace cindra::service
