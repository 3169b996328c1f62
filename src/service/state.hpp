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

// The interfaces the dashboard offers: LAN names then wireless names, each in
// the system's order. Start-up fills it, the device watch replaces it whole
// whenever the machine's interfaces change.
class NetworkDevices {
 public:
  struct Snapshot {
    std::vector<std::string> Names;
    // Counts the replacements that changed the list: a reader that saw one
    // generation knows the list changed when it sees another.
    std::uint64_t Generation = 0;
  };
  Snapshot snapshot() const;
  std::vector<std::string> names() const;
  // True when `names` differs from the list it replaces.
  bool replace(std::vector<std::string> names);

 private:
  mutable std::mutex lock_;  // guards names_ and generation_
  std::vector<std::string> names_;
  std::uint64_t generation_ = 0;
};

extern NetworkDevices networkDevices;

extern std::shared_mutex
    wifiClientsLock;                      // writer side replaces wifiClients, reader side copies it
extern service::WiFiClients wifiClients;  // replaced whole by the station monitor, never changed

}  // namespace cindra::state
