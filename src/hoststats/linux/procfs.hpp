#pragma once
// Parsers of the files under /proc: pure functions of the text, so that the
// readers only open files and tests only feed strings.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// The aggregate CPU line, the first line of "stat", in seconds. No value when
// that line is unusable: fewer than 8 fields, a first field that does not
// begin with "cpu", or a number field that does not parse.
std::optional<CPUReading> parseProcStat(std::string_view text);

// Busy percentage (0..100) from the reading `previous` to `current`.
double cpuPercent(const CPUReading& previous, const CPUReading& current);

// Total, used and used percentage from "meminfo". Fails at the first known
// key whose value is not an unsigned integer, and when MemTotal is missing
// or 0 (no percentage can come of it).
std::expected<MemoryUsage, std::string> parseMeminfo(std::string_view text);

// One entry per interface line of "net/dev", in file order. At the first
// line that cannot be read the entries before it come back with a failure.
InterfaceCountersList parseNetDev(std::string_view text);

}  // namespace cindra::hoststats
