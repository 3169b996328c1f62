#include "hoststats/windows/figures.hpp"

#include "hoststats/busy_percent.hpp"

#include <cmath>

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

constexpr std::uint32_t errorBufferOverflow = 111;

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

double celsiusFromTenthsKelvin(std::uint32_t tenthsKelvin) {
  const double kelvin = static_cast<double>(tenthsKelvin / 10);
  return std::trunc((kelvin - 273.15 + 0.005) * 100) / 100;
}

std::optional<std::uint32_t> nextAdapterBufferSize(std::uint32_t result, std::uint32_t current,
                                                   std::uint32_t asked) {
  if (result == errorBufferOverflow && asked > current) return asked;
  return std::nullopt;
}

}  // namespace cindra::hoststats
