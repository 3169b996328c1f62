#pragma once
// The state that the service's tasks share. It lives as long as the process;
// each variable sits beside the lock that guards it.

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/wifi.hpp"

namespace cindra::state {

// The selected interface's name; empty means none. Read and replaced whole.
class SelectedDevice {
 public:
  std::string snapshot() const;
  void replace(std::string name);

 private:
  mutable std::mutex lock_;  // guards name_
  std::string name_;
};

extern SelectedDevice selectedDevice;

// LAN names then wireless names; written once by start-up before the server
// runs, read without a lock afterwards.
extern std::vector<std::string> networkDevices;

extern std::shared_mutex
    wifiClientsLock;                      // writer side replaces wifiClients, reader side copies it
extern service::WiFiClients wifiClients;  // replaced whole by the station monitor, never changed

}  // namespace cindra::state
