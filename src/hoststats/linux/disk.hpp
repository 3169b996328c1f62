#pragma once
// Disk use from statfs(2): the arithmetic of its answer, apart from the call.

#include <cstdint>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// Sizes in bytes from block counts and the block size (f_bsize). The
// percentage is used ÷ (used + available): blocks kept for the privileged
// user count as neither, as df counts them. 0 when nothing is used or
// available.
DiskUsage diskUsageFromBlocks(std::uint64_t blocks, std::uint64_t freeBlocks,
                              std::uint64_t availableBlocks, std::uint64_t blockSize);

}  // namespace cindra::hoststats
