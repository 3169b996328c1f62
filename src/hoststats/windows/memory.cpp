// Physical memory from GlobalMemoryStatusEx.
#include "hoststats/windows/memory.hpp"

#include <windows.h>

#include "common/windows/system_error.hpp"
#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

MemoryUsage memoryFromStatus(std::uint64_t totalPhysical, std::uint64_t availablePhysical,
                             std::uint32_t memoryLoad) {
  MemoryUsage usage;
  usage.Total = totalPhysical;
  // Never more available than there is; a wrapped difference would show
  // nearly 2^64 bytes in use.
  usage.Used = availablePhysical < totalPhysical ? totalPhysical - availablePhysical : 0;
  usage.UsedPercent = static_cast<double>(memoryLoad);
  return usage;
}

std::expected<MemoryUsage, std::string> readMemory() {
  MEMORYSTATUSEX status{};
  static_assert(sizeof status == 64);
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) {
    return std::unexpected("GlobalMemoryStatusEx: " + common::lastErrorText());
  }
  return memoryFromStatus(status.ullTotalPhys, status.ullAvailPhys, status.dwMemoryLoad);
}

}  // namespace cindra::hoststats
