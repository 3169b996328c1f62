#pragma once
// The interface names that the dashboard offers: found at start-up, and
// found again whenever the system reports that its interfaces changed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// Keeps the names whose lower-cased form is not empty and holds no "lo"
// anywhere (lo, wlo1, Loopback 1 and LOCAL are all dropped).
std::vector<std::string> filterLANNames(const std::vector<std::string>& names);

// The longest interface name the kernel gives (IFNAMSIZ less its NUL).
inline constexpr std::size_t longestInterfaceName = 15;

// The interface names of `iw dev` output: the second field of every trimmed
// line that begins with "Interface", unless it is longer than any interface
// name can be.
std::vector<std::string> parseIwDev(std::string_view output);

// What one look at the machine found.
struct DeviceLists {
  std::vector<std::string> System;  // every interface of the system, in its order
  std::vector<std::string> LAN;     // System through filterLANNames
  std::vector<std::string> WiFi;    // what `iw dev` lists
  std::string WiFiFailure;          // why `iw dev` gave no list, if it failed
};

// LAN names, then wireless names: the list /devices answers.
std::vector<std::string> offeredDevices(const DeviceLists& lists);

// A list for a log line, each name as the console shows names from outside:
// "[eth0 "q\"b"]".
std::string consoleList(const std::vector<std::string>& names);

// How long start-up waits for discovery before it listens: on a machine
// that answers, the service listens with its device list complete; a tool
// or a listing that hangs delays listening by no more than this.
inline constexpr std::chrono::milliseconds discoveryWait{300};

// Start-up's look at the machine, on a thread of its own: the LAN names are
// offered in state::networkDevices (and the first selected, unless a name
// was selected meanwhile) as soon as the system lists them, the wireless
// ones when `iw dev` has answered; then `found` runs with both and the
// device watch starts. Returns when all that is done, or after `wait`,
// whichever comes first; the rest goes on on that thread.
void discoverAtStart(std::function<void(const DeviceLists&)> found,
                     std::chrono::milliseconds wait = discoveryWait);

// The least time between two runs of `iw dev` for the device watch.
inline constexpr std::chrono::seconds rediscoverPause{1};

// Follows the machine: on every change that the system reports (see
// link_watcher.hpp) the interfaces are listed again, and when their names
// changed `iw dev` runs (at most once per rediscoverPause), state::networkDevices
// is replaced and each list that changed is logged as at start-up. `found` is
// what start-up found. The work runs on a thread of its own, never on an I/O
// thread. A system that cannot report changes is logged once and the list
// stays as found.
void startDeviceWatch(DeviceLists found);

}  // namespace cindra::service
