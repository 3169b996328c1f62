#pragma once
// Disk use from GetDiskFreeSpaceExW: the arithmetic of the answers, apart from the system
// calls, so that tests can feed it numbers.

#include <cstdint>
#include <expected>
#include <string>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// GetDiskFreeSpaceExW's total for the caller and the volume's free bytes.
// A total of 0 gives no percentage and fails; free space beyond the total
// (a quota smaller than the volume's free space) counts as nothing used.
std::expected<DiskUsage, std::string> diskFromSpace(std::uint64_t totalForCaller,
                                                    std::uint64_t totalFree);

}  // namespace cindra::hoststats
