/*
 * Holds the process-wide state: the two device classes lock inside each method and hand out
 * copies, while users of wifiClients take wifiClientsLock themselves.
 */
#include "service/state.hpp"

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
  // One lock covers both copies, so the generation belongs to these names.
  return {names_, generation_};
}

std::vector<std::string> NetworkDevices::names() const {
  std::lock_guard guard(lock_);
  return names_;
}

bool NetworkDevices::replace(std::vector<std::string> names) {
  {
    std::lock_guard guard(lock_);
    // The same names in another order count as a change.
    if (names == names_) return false;
    names_.swap(names);
    ++generation_;
  }
  // The old list is freed after the lock is released.
  return true;
}

SelectedDevice selectedDevice;
NetworkDevices networkDevices;
std::shared_mutex wifiClientsLock;
service::WiFiClients wifiClients;

}  // namespace cindra::state
