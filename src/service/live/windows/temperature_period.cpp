/*
 * Sets the Windows wait: one reading serves about thirty unwatched one-second samples.
 */
#include "service/live/temperature_period.hpp"

namespace cindra::service {

std::chrono::seconds unwatchedTemperaturePeriod() {
  return std::chrono::seconds{30};
}

}  // namespace cindra::service
