/*
 * Each object here has its own mutex, and no method takes a second one. Readers get copies, which
 * may be out of date by the time they are used. The replace methods swap the new value in, so the
 * old one is freed only after the lock is released.
 */
#include "service/devices/state.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace cindra::state {

std::string SelectedDevice::snapshot() const {
  std::lock_guard guard(lock_);
  return name_;
}

void SelectedDevice::replace(std::string name) {
  std::lock_guard guard(lock_);
  name_.swap(name);
}

void SelectedDevice::replaceIfEmpty(std::string name) {
  std::lock_guard guard(lock_);
  if (name_.empty()) name_.swap(name);
}

NetworkDevices::Snapshot NetworkDevices::snapshot() const {
  std::lock_guard guard(lock_);
  // Copied under one lock, so the generation belongs to exactly these names.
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

service::WiFiClients WiFiStations::snapshot(const std::string& dev) const {
  Published stations;
  {
    std::lock_guard guard(lock_);
    const auto found = byInterface_.find(dev);
    if (found == byInterface_.end()) return {};
    stations = found->second;
  }
  return *stations;
}

void WiFiStations::replace(const std::string& dev, service::WiFiClients stations) {
  Published fresh = std::make_shared<const service::WiFiClients>(std::move(stations));
  {
    std::lock_guard guard(lock_);
    // For a new interface operator[] makes a null pointer, filled before the lock is released;
    // snapshot dereferences without a check and relies on that.
    byInterface_[dev].swap(fresh);
  }
  // The map it replaced goes here (or with its last reader), outside the
  // lock.
}

void WiFiStations::retain(const std::vector<std::string>& keep) {
  // Outlives the locked block, so that no forgotten map is freed under the lock.
  std::vector<Published> gone;
  {
    std::lock_guard guard(lock_);
    for (auto entry = byInterface_.begin(); entry != byInterface_.end();) {
      if (std::find(keep.begin(), keep.end(), entry->first) != keep.end()) {
        ++entry;
        continue;
      }
      gone.push_back(std::move(entry->second));
      entry = byInterface_.erase(entry);
    }
  }
}

void StreamedInterfaces::add(const std::string& name) {
  std::lock_guard guard(lock_);
  ++counts_[name];
}

void StreamedInterfaces::remove(const std::string& name) {
  std::lock_guard guard(lock_);
  const auto found = counts_.find(name);
  if (found == counts_.end()) return;
  // A name left at zero would still count in the size that among compares.
  if (--found->second == 0) counts_.erase(found);
}

StreamedInterfaces::Shown StreamedInterfaces::among(const std::vector<std::string>& current) const {
  Shown shown;
  std::lock_guard guard(lock_);
  for (const std::string& name : current)
    if (counts_.contains(name)) shown.Current.push_back(name);
  // With eth0 and wlan0 streamed and only eth0 current, 2 > 1 gives true. A name repeated in
  // `current` would be counted twice and could hide another.
  shown.Other = counts_.size() > shown.Current.size();
  return shown;
}

SelectedDevice selectedDevice;
NetworkDevices networkDevices;
WiFiStations wifiStations;
StreamedInterfaces streamedInterfaces;

}  // namespace cindra::state
