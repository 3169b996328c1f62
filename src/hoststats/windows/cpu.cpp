// CPU busy percentage from GetSystemTimes, all processors together.
#include <windows.h>

#include <mutex>
#include <optional>
#include <utility>

#include "hoststats/hoststats.hpp"
#include "hoststats/windows/figures.hpp"
#include "service/windows/system_error.hpp"

namespace cindra::hoststats {

namespace {

std::mutex storedLock;             // guards stored
std::optional<CPUReading> stored;  // the previous reading of any caller; empty until one succeeds

std::expected<CPUReading, std::string> takeReading() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return std::unexpected("GetSystemTimes: " + service::lastErrorText());
  }
  return cpuReadingFromSystemTimes(idle.dwHighDateTime, idle.dwLowDateTime, kernel.dwHighDateTime,
                                   kernel.dwLowDateTime, user.dwHighDateTime, user.dwLowDateTime);
}

}  // namespace

void initialise() {
  auto reading = takeReading();
  std::lock_guard guard(storedLock);
  stored = reading ? std::optional(*reading) : std::nullopt;
}

std::expected<double, std::string> readCPUPercent() {
  // Read before locking: the lock covers only the exchange and the sums. A
  // failed reading leaves the stored one as it was.
  const auto current = takeReading();
  if (!current) return std::unexpected(current.error());
  std::lock_guard guard(storedLock);
  const std::optional<CPUReading> previous = std::exchange(stored, *current);
  if (!previous) return std::unexpected(std::string("no previous CPU reading to compare with"));
  return busyPercent(*previous, *current);
}

std::expected<CPUReading, std::string> readCPUTimes() {
  return takeReading();
}

}  // namespace cindra::hoststats
