// CPU busy percentage from GetSystemTimes, all processors together.
#include "hoststats/windows/cpu.hpp"

#include <windows.h>

#include <optional>

#include "common/windows/system_error.hpp"
#include "hoststats/cpu_percent.hpp"
#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

namespace {

// The high half of a FILETIME counts units of 2^32 × 100 ns.
constexpr double secondsPerHighUnit = 429.4967296;
constexpr double secondsPerLowUnit = 0.0000001;

double seconds(std::uint32_t high, std::uint32_t low) {
  return high * secondsPerHighUnit + low * secondsPerLowUnit;
}

double total(const CPUReading& r) {
  return r.User + r.System + r.Idle;
}
double busy(const CPUReading& r) {
  return r.User + r.System;
}

StoredCPUReading stored;  // the previous reading of any caller; empty until one succeeds

std::expected<CPUReading, std::string> takeReading() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return std::unexpected("GetSystemTimes: " + common::lastErrorText());
  }
  return cpuReadingFromSystemTimes(idle.dwHighDateTime, idle.dwLowDateTime, kernel.dwHighDateTime,
                                   kernel.dwLowDateTime, user.dwHighDateTime, user.dwLowDateTime);
}

}  // namespace

CPUReading cpuReadingFromSystemTimes(std::uint32_t idleHigh, std::uint32_t idleLow,
                                     std::uint32_t kernelHigh, std::uint32_t kernelLow,
                                     std::uint32_t userHigh, std::uint32_t userLow) {
  CPUReading reading;
  reading.User = seconds(userHigh, userLow);
  reading.Idle = seconds(idleHigh, idleLow);
  reading.System = seconds(kernelHigh, kernelLow) - reading.Idle;
  return reading;
}

double busyPercent(const CPUReading& previous, const CPUReading& current) {
  return busyPercent(busy(previous), total(previous), busy(current), total(current));
}

// The same exchange as on Linux, except that a failed reading leaves the
// stored one as it was.
void initialise() {
  auto reading = takeReading();
  stored.exchange(reading ? std::optional(*reading) : std::nullopt);
}

std::expected<double, std::string> readCPUPercent() {
  // Read before locking: the lock covers only the exchange and the sums. A
  // failed reading leaves the stored one as it was.
  const auto current = takeReading();
  if (!current) return std::unexpected(current.error());
  const std::optional<CPUReading> previous = stored.exchange(*current);
  if (!previous) return std::unexpected(std::string("no previous CPU reading to compare with"));
  return busyPercent(*previous, *current);
}

std::expected<CPUReading, std::string> readCPUTimes() {
  return takeReading();
}

}  // namespace cindra::hoststats
