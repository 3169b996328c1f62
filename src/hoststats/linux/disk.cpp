// Disk use of the file system that holds a path, from statfs(2).
#include "hoststats/linux/disk.hpp"

#include <sys/statfs.h>

#include <cerrno>

#include "hoststats/hoststats.hpp"
#include "hoststats/linux/files.hpp"

namespace cindra::hoststats {

DiskUsage diskUsageFromBlocks(std::uint64_t blocks, std::uint64_t freeBlocks,
                              std::uint64_t availableBlocks, std::uint64_t blockSize) {
  DiskUsage usage;
  usage.Total = blocks * blockSize;
  usage.Used = (blocks - freeBlocks) * blockSize;
  const std::uint64_t available = availableBlocks * blockSize;
  const std::uint64_t counted = usage.Used + available;
  usage.UsedPercent =
      counted == 0 ? 0 : static_cast<double>(usage.Used) / static_cast<double>(counted) * 100;
  return usage;
}

std::expected<DiskUsage, std::string> readDiskUsage(const std::string& path) {
  // Not moved by HOST_PROC or HOST_SYS: the kernel answers for the path as given.
  struct statfs status;
  noteReading("statfs " + path);
  const int result = ::statfs(path.c_str(), &status);
  const int error = errno;
  noteReading({});
  if (result != 0) return std::unexpected(describeError("statfs", path, error));
  return diskUsageFromBlocks(status.f_blocks, status.f_bfree, status.f_bavail,
                             static_cast<std::uint64_t>(status.f_bsize));
}

}  // namespace cindra::hoststats
