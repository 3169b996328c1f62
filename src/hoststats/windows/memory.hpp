#pragma once
// Physical memory from GlobalMemoryStatusEx: the arithmetic of the answers, apart from the system
// calls, so that tests can feed it numbers.

#include <cstdint>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// GlobalMemoryStatusEx's figures. The percentage is the system's own memory
// load, not used ÷ total.
MemoryUsage memoryFromStatus(std::uint64_t totalPhysical, std::uint64_t availablePhysical,
                             std::uint32_t memoryLoad);

}  // namespace cindra::hoststats
