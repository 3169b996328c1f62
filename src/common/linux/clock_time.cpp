/*
 * Reads the system clock once per call and breaks that one time down into a struct returned by
 * value, local or UTC.
 */
#include <chrono>

#include "common/local_time.hpp"

namespace cindra::text {

namespace {

std::time_t now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace

std::tm localNow() {
  std::time_t t = now();
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::tm utcNow() {
  std::time_t t = now();
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc;
}

}  // namespace cindra::text
