#pragma once
// The CPU figures of /proc/stat: the parser is a pure function of the text,
// so that the reader only opens the file and tests only feed strings.

#include <optional>
#include <string_view>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// The aggregate CPU line, the first line of "stat", in seconds. No value when
// that line is unusable: fewer than 8 fields, a first field that does not
// begin with "cpu", or a number field that does not parse.
std::optional<CPUReading> parseProcStat(std::string_view text);

// Busy percentage (0..100) from the reading `previous` to `current`.
double cpuPercent(const CPUReading& previous, const CPUReading& current);

}  // namespace cindra::hoststats
