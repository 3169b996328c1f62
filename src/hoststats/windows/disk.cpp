// Disk use of the volume that holds a path, from GetDiskFreeSpaceExW. "/" is
// rooted on the current drive: the volume of the working directory.
#include "hoststats/windows/disk.hpp"

#include <windows.h>

#include "common/windows/system_error.hpp"
#include "common/windows/wide_text.hpp"
#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

std::expected<DiskUsage, std::string> diskFromSpace(std::uint64_t totalForCaller,
                                                    std::uint64_t totalFree) {
  if (totalForCaller == 0) {
    return std::unexpected(std::string("the volume reports a total of 0 bytes"));
  }
  DiskUsage usage;
  usage.Total = totalForCaller;
  // Under a per-user quota the caller's total can be below the volume's free
  // space; the difference would wrap, and nothing the caller can tell is used.
  usage.Used = totalFree < totalForCaller ? totalForCaller - totalFree : 0;
  usage.UsedPercent = static_cast<double>(usage.Used) / static_cast<double>(usage.Total) * 100;
  return usage;
}

std::expected<DiskUsage, std::string> readDiskUsage(const std::string& path) {
  const auto widePath = text::toUTF16(path);
  if (!widePath) return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + widePath.error());
  ULARGE_INTEGER availableToCaller{}, totalForCaller{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(widePath->c_str(), &availableToCaller, &totalForCaller, &totalFree)) {
    return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + common::lastErrorText());
  }
  auto usage = diskFromSpace(totalForCaller.QuadPart, totalFree.QuadPart);
  if (!usage) return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + usage.error());
  return usage;
}

}  // namespace cindra::hoststats
