/*
 * Gives a constant one-second period, the same on every call.
 */
#include "service/live/temperature_period.hpp"

namespace cindra::service {

std::chrono::seconds unwatchedTemperaturePeriod() {
  return std::chrono::seconds{1};
}

}  // namespace cindra::service
