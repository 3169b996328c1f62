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

SelectedDevice selectedDevice;
std::vector<std::string> networkDevices;
std::shared_mutex wifiClientsLock;
service::WiFiClients wifiClients;

}  // namespace cindra::state
