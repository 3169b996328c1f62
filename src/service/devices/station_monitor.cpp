#include "service/devices/station_monitor.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "service/devices/state.hpp"
#include "service/devices/station_dump.hpp"
#include "service/os/workers.hpp"

namespace cindra::service {

bool wifiMonitorPassFor(const std::string& dev) {
  // The tool runs before the lock is taken, so a sampler never waits for it.
  auto stations = readStationDump(dev);
  const bool answered = stations.has_value();
  state::wifiStations.replace(dev, std::move(stations).value_or(WiFiClients{}));
  return answered;
}

StationMonitor::StationMonitor(std::vector<std::string> wireless)
    : wireless_(std::move(wireless)) {}

void StationMonitor::discovered(std::vector<std::string> wireless) {
  std::lock_guard guard(lock_);
  wireless_ = std::move(wireless);
}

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
