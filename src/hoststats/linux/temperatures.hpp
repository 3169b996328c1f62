#pragma once
// The temperature sensors under /sys (hwmon chips, thermal zones): the
// parsers of their files are pure functions of the text.

#include <expected>
#include <string>
#include <string_view>

namespace cindra::hoststats {

// The content of an hwmon "tempN_label" file as a key part: every letter
// lower-cased (Unicode's simple mapping, "ÄÖ" gives "äö"), trimmed, each space an underscore
// ("Package id 0\n" gives package_id_0).
std::string hwmonLabel(std::string_view content);

// The key of an hwmon sensor: the chip's name, then "_" and the label when
// there is one, bounded as text::boundedKey bounds keys.
std::string hwmonKey(std::string_view name, std::string_view label);

// An hwmon "tempN_input" file: millidegrees Celsius, a fraction allowed.
// Degrees Celsius, or what does not parse.
std::expected<double, std::string> parseHwmonInput(std::string_view content);

// A thermal zone's "temp" file: whole millidegrees Celsius, possibly
// negative. Degrees Celsius, or what does not parse.
std::expected<double, std::string> parseThermalTemp(std::string_view content);

}  // namespace cindra::hoststats
