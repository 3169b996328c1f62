// Physical memory from GlobalMemoryStatusEx.
#include <windows.h>

#include "hoststats/hoststats.hpp"
#include "hoststats/windows/figures.hpp"
#include "service/windows/system_error.hpp"

namespace cindra::hoststats {

std::expected<MemoryUsage, std::string> readMemory() {
  MEMORYSTATUSEX status{};
  static_assert(sizeof status == 64);
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) {
    return std::unexpected("GlobalMemoryStatusEx: " + service::lastErrorText());
  }
  return memoryFromStatus(status.ullTotalPhys, status.ullAvailPhys, status.dwMemoryLoad);
}

}  // namespace cindra::hoststats
