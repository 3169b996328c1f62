/*
 * Reads the system clock, hands the time to the platform's conversion, and formats a broken-down
 * time with a separator chosen by the caller.
 */
#include "common/local_time.hpp"

#include <chrono>
#include <cstdio>

#include "common/broken_down_time.hpp"

namespace cindra::text {

namespace {

std::time_t now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace

std::tm localNow() {
  return localTime(now());
}

std::tm utcNow() {
  return utcTime(now());
}

std::string formatLocalTime(const std::tm& t, std::string_view between) {
  char date[32];
  char time[32];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026/01.
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  std::string out(date);
  out.append(between);
  out.append(time);
  return out;
}

}  // namespace cindra::text
