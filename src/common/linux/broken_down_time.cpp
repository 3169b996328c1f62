/*
 * Breaks a time down through localtime_r and gmtime_r, which fill the caller's struct rather than
 * shared static storage.
 */
#include "common/broken_down_time.hpp"

namespace cindra::text {

std::tm localTime(std::time_t time) {
  std::tm out{};
  localtime_r(&time, &out);
  return out;
}

std::tm utcTime(std::time_t time) {
  std::tm out{};
  gmtime_r(&time, &out);
  return out;
}

}  // namespace cindra::text
