#include "service/devices/state.hpp"

#include <algorithm>

namespace cindra::state {

std::string SelectedDevice::snapshot() const {
  std::lock_guard guard(lock_);
  return name_;
}

void SelectedDevice::replace(std::string name) {
  std::lock_guard guard(lock_);
  name_.swap(name);
}

NetworkDevices::Snapshot NetworkDevices::snapshot() const {
  std::lock_guard guard(lock_);
  return {names_, generation_};
}

std::vector<std::string> NetworkDevices::names() const {
  std::lock_guard guard(lock_);
  return names_;
}

bool NetworkDevices::replace(std::vector<std::string> names) {
  {
    std::lock_guard guard(lock_);
    if (names == names_) return false;
    names_.swap(names);
    ++generation_;
  }
  // The old list is freed after the lock is released.
  return true;
}

service::StationLinks WiFiStations::snapshot(const std::string& dev) const {
  std::lock_guard guard(lock_);
  const auto found = byInterface_.find(dev);
  if (found == byInterface_.end()) return {};
  return found->second;
}

std::map<std::string, service::StationLinks> WiFiStations::all() const {
  std::lock_guard guard(lock_);
  return byInterface_;
}

void WiFiStations::replace(const std::string& dev, service::StationLinks stations) {
  std::lock_guard guard(lock_);
  // The old map goes out with `stations`; a map is a handful of entries.
  byInterface_[dev].swap(stations);
}

void WiFiStations::retain(const std::vector<std::string>& keep) {
  std::lock_guard guard(lock_);
  std::erase_if(byInterface_, [&keep](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
  });
}

void StreamedInterfaces::add(const std::string& name) {
  std::lock_guard guard(lock_);
  ++counts_[name];
}

void StreamedInterfaces::remove(const std::string& name) {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(name);
  if (found == counts_.end()) return;
  if (--found->second == 0) counts_.erase(found);
}

StreamedInterfaces::Shown StreamedInterfaces::among(const std::vector<std::string>& current) const {
  Shown shown;
  std::lock_guard guard(lock_);
  for (const std::string& name : current)
    if (counts_.contains(name)) shown.Current.push_back(name);
  shown.Other = counts_.size() > shown.Current.size();
  return shown;
}

SelectedDevice selectedDevice;
NetworkDevices networkDevices;
WiFiStations wifiStations;
StreamedInterfaces streamedInterfaces;

}  // namespace cindra::state
