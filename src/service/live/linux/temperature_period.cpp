/*
 * Supplies the timing of temperature reads: a constant one-second period, and a wait taken afresh
 * from readingBudgetInForce() on each call.
 */
#include "service/live/temperature_period.hpp"

#include "service/live/sources.hpp"

namespace cindra::service {

std::chrono::seconds unwatchedTemperaturePeriod() {
  return std::chrono::seconds{1};
}

std::chrono::milliseconds temperatureWait() {
  return readingBudgetInForce();
}

}  // namespace cindra::service
