#pragma once
// The interfaces and their counters from iphlpapi.dll: the arithmetic of the answers, apart from
// the system calls, so that tests can feed it numbers.

#include <cstdint>
#include <optional>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// GetAdaptersAddresses' growth rule: the size to try next, or none when the
// answer (`result`, with `asked` the size it asked for) is final.
std::optional<std::uint32_t> nextAdapterBufferSize(std::uint32_t result, std::uint32_t current,
                                                   std::uint32_t asked);

}  // namespace cindra::hoststats
