#pragma once
// Interface counters from /proc/net/dev: the parser is a pure function of
// the text.

#include <cstdint>
#include <string_view>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// One entry per interface line of "net/dev", in file order. At the first
// line that cannot be read the entries before it come back with a failure.
InterfaceCountersList parseNetDev(std::string_view text);

// The index in /sys/class/net/NAME/ifindex ("3\n"); 0 when it is no number.
std::uint64_t parseInterfaceIndex(std::string_view text);

}  // namespace cindra::hoststats
