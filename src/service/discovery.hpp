#pragma once
// The interface names that the dashboard offers, found once at start-up.

#include <string>
#include <string_view>
#include <vector>

namespace cindra::service {

// Keeps the names whose lower-cased form is not empty and holds no "lo"
// anywhere (lo, wlo1, Loopback 1 and LOCAL are all dropped).
std::vector<std::string> filterLANNames(const std::vector<std::string>& names);

// The interface names of `iw dev` output: the second field of every trimmed
// line that begins with "Interface".
std::vector<std::string> parseIwDev(std::string_view output);

// The operating system's interfaces that pass filterLANNames; logs
// "Detected LAN interfaces:" with the list, or "interface detect error:".
std::vector<std::string> detectInterfaces();

// The wireless interfaces that `iw dev` reports; logs
// "Detected WiFi interfaces:" with the list, or "Error detecting WiFi interfaces:".
std::vector<std::string> detectWiFiInterfaces();

}  // namespace cindra::service
