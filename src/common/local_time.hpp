#pragma once
// The local time as the console lines show it.

#include <ctime>
#include <string>
#include <string_view>

namespace cindra::text {

// The local time now, broken down.
std::tm localNow();

// "2026/01/05 07:03:09" with `between` between the date and the time: " "
// in log lines, " - " in the router's access and recovery lines.
std::string formatLocalTime(const std::tm& local, std::string_view between);

}  // namespace cindra::text
