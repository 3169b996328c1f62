#pragma once
// The arithmetic of the Windows readings, apart from the system calls, so
// that tests can feed it numbers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

// GlobalMemoryStatusEx's figures. The percentage is the system's own memory
// load, not used ÷ total.
MemoryUsage memoryFromStatus(std::uint64_t totalPhysical, std::uint64_t availablePhysical,
                             std::uint32_t memoryLoad);

// GetDiskFreeSpaceExW's total for the caller and the volume's free bytes.
// A total of 0 gives no percentage and fails; free space beyond the total
// (a quota smaller than the volume's free space) counts as nothing used.
std::expected<DiskUsage, std::string> diskFromSpace(std::uint64_t totalForCaller,
                                                    std::uint64_t totalFree);

// An ACPI thermal zone's CurrentTemperature, tenths of a kelvin, in degrees
// Celsius: whole kelvin (the tenth dropped), less 273.15, cut to two
// decimals after adding half a hundredth. 3000 gives 26.85.
double celsiusFromTenthsKelvin(std::uint32_t tenthsKelvin);

// GetAdaptersAddresses' growth rule: the size to try next, or none when the
// answer (`result`, with `asked` the size it asked for) is final.
std::optional<std::uint32_t> nextAdapterBufferSize(std::uint32_t result, std::uint32_t current,
                                                   std::uint32_t asked);

}  // namespace cindra::hoststats
