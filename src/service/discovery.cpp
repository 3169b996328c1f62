#include "service/discovery.hpp"

#include "common/text.hpp"
#include "hoststats/hoststats.hpp"
#include "service/access_log.hpp"
#include "service/log.hpp"
#include "service/process.hpp"

namespace cindra::service {

namespace {

// Interface names come from outside: shown as the console shows every such
// text.
std::vector<std::string> escapedList(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& name : names) shown.push_back(consoleText(name));
  return shown;
}

}  // namespace

std::vector<std::string> filterLANNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    std::string lower = text::toLowerASCII(name);
    if (lower.empty() || lower.find("lo") != std::string::npos) continue;
    kept.push_back(name);
  }
  return kept;
}

// A listing looks like:
//   phy#0
//   	Interface wlan0
//   		ifindex 3
//   		type managed
std::vector<std::string> parseIwDev(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : text::scanLines(output, text::toolOutputLines)) {
    line = text::trimSpace(line);
    if (!line.starts_with("Interface")) continue;
    auto parts = text::fields(line);
    if (parts.size() >= 2) names.emplace_back(parts[1]);
  }
  return names;
}

std::vector<std::string> detectInterfaces() {
  auto all = hoststats::listInterfaces();
  if (!all) {
    log("interface detect error:", all.error());
    return {};
  }
  auto names = filterLANNames(*all);
  log("Detected LAN interfaces:", escapedList(names));
  return names;
}

// The same steps as detectInterfaces, from iw instead of the system's
// list, each with its own log text.
std::vector<std::string> detectWiFiInterfaces() {
  auto output = runAndCapture("iw", {"dev"});
  if (!output) {
    log("Error detecting WiFi interfaces:", output.error());
    return {};
  }
  auto names = parseIwDev(*output);
  log("Detected WiFi interfaces:", escapedList(names));
  return names;
}

}  // namespace cindra::service
