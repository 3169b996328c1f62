#pragma once
// Names from the machine (sensor labels, station addresses) as keys of a
// bounded length: short ones unchanged, long ones cut to a prefix that
// carries a hash of the whole name, so that two long names that share the
// prefix still make two keys.

#include <cstddef>
#include <string>
#include <string_view>

namespace cindra::text {

// The longest key, in bytes: three times the longest name of a real sensor
// or station, and short enough that five minutes of samples with 64 sensors
// of such keys fit the history's budget.
inline constexpr std::size_t longestKey = 64;

// `name` itself when it is at most `longest` bytes. A longer one becomes its
// first bytes, cut where a UTF-8 character begins, then "~" and the 64-bit
// FNV-1a hash of the whole name in 16 lower-case hexadecimal digits: at most
// `longest` bytes in all. `longest` is at least 17, the room of the hash.
std::string boundedKey(std::string_view name, std::size_t longest = longestKey);

}  // namespace cindra::text
