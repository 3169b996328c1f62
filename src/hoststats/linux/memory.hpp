#pragma once
// Memory use from /proc/meminfo: the parser is a pure function of the text.

#include <expected>
#include <string>
#include <string_view>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// Total, used and used percentage from "meminfo". Fails at the first known
// key whose value is not an unsigned integer, and when MemTotal is missing
// or 0 (no percentage can come of it).
std::expected<MemoryUsage, std::string> parseMeminfo(std::string_view text);

}  // namespace cindra::hoststats
