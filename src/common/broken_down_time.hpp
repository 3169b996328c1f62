#pragma once
// A time broken down into its calendar fields, as the C library of each
// platform does it (each has its own thread-safe call).

#include <ctime>

namespace cindra::text {

std::tm localTime(std::time_t time);
std::tm utcTime(std::time_t time);

}  // namespace cindra::text
