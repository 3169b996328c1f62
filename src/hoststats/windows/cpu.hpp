#pragma once
// The CPU busy percentage from GetSystemTimes: the arithmetic of the answers, apart from the system
// calls, so that tests can feed it numbers.

#include <cstdint>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// GetSystemTimes' three FILETIMEs (100 ns units, all processors summed) as a
// reading in seconds: user, system (kernel time less idle, since kernel time
// includes it) and idle; the other fields stay 0.
CPUReading cpuReadingFromSystemTimes(std::uint32_t idleHigh, std::uint32_t idleLow,
                                     std::uint32_t kernelHigh, std::uint32_t kernelLow,
                                     std::uint32_t userHigh, std::uint32_t userLow);

// Busy percentage (0..100) from `previous` to `current`: 0 when busy time
// did not grow, 100 when it grew but total time did not.
double busyPercent(const CPUReading& previous, const CPUReading& current);

}  // namespace cindra::hoststats
