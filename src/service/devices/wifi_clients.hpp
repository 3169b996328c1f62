#pragma once
// The stations of one wireless interface, as the service keeps them.

#include <cstdint>
#include <map>
#include <string>

namespace cindra::service {

// Station address to signal strength in dBm (the machine word: 32 bits on the
// Arm build, 64 on x86-64).
using WiFiClients = std::map<std::string, std::intptr_t>;

}  // namespace cindra::service
