#pragma once
// The stations of one wireless interface, as the service keeps them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace cindra::service {

// Station address to signal strength in dBm (the machine word: 32 bits on the
// Arm build, 64 on x86-64).
using WiFiClients = std::map<std::string, std::intptr_t>;

// A bitrate line of the station dump: "866.7 MBit/s VHT-MCS 9 80MHz short GI
// VHT-NSS 2" is 866.7 and the rest of the line, its fields joined by single
// spaces (empty when the line ends at the unit).
struct LinkRate {
  double Mbps = 0;
  std::string Description;
  bool operator==(const LinkRate&) const = default;
};

// What the station dump says of one station's link. A field the tool did not
// print, or printed in a form this does not read, is absent: never 0. (The
// empty braces let a designated initializer name only some fields.)
struct StationLink {
  std::optional<std::intptr_t> Signal{};         // dBm, in the range of WiFiClients
  std::optional<std::intptr_t> SignalAverage{};  // dBm
  std::optional<LinkRate> TransmitRate{};
  std::optional<LinkRate> ReceiveRate{};
  std::optional<std::uint64_t> ReceiveBytes{};
  std::optional<std::uint64_t> ReceivePackets{};
  std::optional<std::uint64_t> TransmitBytes{};
  std::optional<std::uint64_t> TransmitPackets{};
  std::optional<std::uint64_t> TransmitRetries{};
  std::optional<std::uint64_t> TransmitFailed{};
  std::optional<std::uint64_t> InactiveMilliseconds{};
  std::optional<std::uint64_t> ConnectedSeconds{};
  bool operator==(const StationLink&) const = default;
};

// Station address (as printed) to its link.
using StationLinks = std::map<std::string, StationLink>;

// The signals of the stations that have one.
WiFiClients signalsOf(const StationLinks& stations);

}  // namespace cindra::service
