/*
 * Breaks a time down through localtime_s and gmtime_s, which take the result first here.
 */
#include "common/broken_down_time.hpp"

namespace cindra::text {

std::tm localTime(std::time_t time) {
  std::tm out{};
  localtime_s(&out, &time);
  return out;
}

std::tm utcTime(std::time_t time) {
  std::tm out{};
  gmtime_s(&out, &time);
  return out;
}

}  // namespace cindra::text
