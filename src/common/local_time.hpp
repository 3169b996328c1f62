#pragma once
// The time now broken down, local for the console lines and UTC for the
// HTTP date; the local time as the console lines show it.

#include <ctime>
#include <string>
#include <string_view>

namespace cindra::text {

// The local time now, broken down.
std::tm localNow();
// The time now in UTC, broken down.
std::tm utcNow();

// "2026/01/05 07:03:09" with `between` between the date and the time: " "
// in log lines, " - " in the router's access and recovery lines.
std::string formatLocalTime(const std::tm& local, std::string_view between);

}  // namespace cindra::text
