// Disk use of the volume that holds a path, from GetDiskFreeSpaceExW. "/" is
// rooted on the current drive: the volume of the working directory.
#include <windows.h>

#include "hoststats/hoststats.hpp"
#include "hoststats/windows/figures.hpp"
#include "service/windows/system_error.hpp"
#include "service/windows/wide_text.hpp"

namespace cindra::hoststats {

std::expected<DiskUsage, std::string> readDiskUsage(const std::string& path) {
  const auto widePath = text::toUTF16(path);
  if (!widePath) return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + widePath.error());
  ULARGE_INTEGER availableToCaller{}, totalForCaller{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(widePath->c_str(), &availableToCaller, &totalForCaller, &totalFree)) {
    return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + service::lastErrorText());
  }
  auto usage = diskFromSpace(totalForCaller.QuadPart, totalFree.QuadPart);
  if (!usage) return std::unexpected("GetDiskFreeSpaceExW " + path + ": " + usage.error());
  return usage;
}

}  // namespace cindra::hoststats
