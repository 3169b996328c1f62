#pragma once
// The state that the service's tasks share. It lives as long as the process;
// each variable sits beside the lock that guards it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/devices/wifi_clients.hpp"

namespace cindra::state {

// The selected interface's name; empty means none. Read and replaced whole.
class SelectedDevice {
 public:
  std::string snapshot() const;
  void replace(std::string name);
  // Replaces an empty name only: start-up's choice never overrides one
  // made meanwhile.
  void replaceIfEmpty(std::string name);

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

// The stations of each wireless interface the station monitor dumps, by
// interface: each map is replaced whole by the monitor's pass for it and
// copied out by the sampler and /metrics. Holds only the interfaces the
// monitor was asked to keep (those shown, and the selected one). A published
// map is never changed, so the lock is held only to take or swap a pointer
// to it: copying a map, building one and freeing one all happen outside it,
// however many stations a dump lists.
class WiFiStations {
 public:
  service::WiFiClients snapshot(const std::string& dev) const;
  void replace(const std::string& dev, service::WiFiClients stations);
  // Forgets every interface that `keep` does not name.
  void retain(const std::vector<std::string>& keep);

 private:
  using Published = std::shared_ptr<const service::WiFiClients>;
  mutable std::mutex lock_;  // guards byInterface_ (the pointers, not the maps)
  std::map<std::string, Published> byInterface_;
};

extern WiFiStations wifiStations;

// The interfaces the open streams name (`/ws?dev=NAME`), each with the number
// of streams that name it. An entry lives exactly as long as a stream that
// holds the same name, so the table is never larger than the streams.
class StreamedInterfaces {
 public:
  void add(const std::string& name);
  void remove(const std::string& name);

  struct Shown {
    std::vector<std::string> Current;  // those of `current` some stream names
    bool Other = false;                // some stream names a name not in `current`
  };
  // What the streams name, against the interfaces there are now; its cost
  // is that of `current`, however many streams there are.
  Shown among(const std::vector<std::string>& current) const;

 private:
  mutable std::mutex lock_;  // guards counts_
  std::map<std::string, std::size_t> counts_;
};

extern StreamedInterfaces streamedInterfaces;

}  // namespace cindra::state
