#include "service/live/temperature_period.hpp"

#include "hoststats/windows/thermal_zones.hpp"

namespace cindra::service {

std::chrono::seconds unwatchedTemperaturePeriod() {
  return std::chrono::seconds{30};
}

std::chrono::milliseconds temperatureWait() {
  return hoststats::thermalQueryWait + std::chrono::milliseconds{200};
}

}  // namespace cindra::service
