// The hwmon and thermal files: temperature values, and labels and names
// turned into keys. The first line of the input doubles as a chip name.
#include <cmath>

#include "common/bounded_key.hpp"
#include "fuzz_support.hpp"
#include "hoststats/linux/temperatures.hpp"

using cindra::fuzz::require;
namespace hoststats = cindra::hoststats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cindra::fuzz::asText(data, size);

  const auto hwmon = hoststats::parseHwmonInput(text);
  if (hwmon) {
    require(std::isfinite(*hwmon), "an hwmon reading is finite", text);
  } else {
    require(!hwmon.error().empty(), "a failure says what failed", text);
  }
  const auto thermal = hoststats::parseThermalTemp(text);
  if (thermal) {
    require(std::isfinite(*thermal), "a thermal reading is finite", text);
    // Whole millidegrees are a decimal number too, and read the same.
    require(hwmon && *hwmon == *thermal, "a thermal value reads the same as an hwmon value", text);
  } else {
    require(!thermal.error().empty(), "a failure says what failed", text);
  }

  const std::string label = hoststats::hwmonLabel(text);
  require(label.find(' ') == std::string::npos, "a label holds no space", label);
  for (char c : label) require(c < 'A' || c > 'Z', "a label is lower case", label);
  require(hoststats::hwmonLabel(label) == label, "a label is its own label", label);

  const std::string_view name = cindra::fuzz::splitAt(text, '\n').Head;
  const std::string key = hoststats::hwmonKey(name, label);
  // Bounded as every key from the machine is: a long one is cut and hashed.
  if (label.empty()) {
    require(key == cindra::text::boundedKey(name), "without a label the key is the name", key);
  } else {
    require(key == cindra::text::boundedKey(std::string(name) + "_" + label),
            "the key is name_label", key);
  }
  require(key.size() <= cindra::text::longestKey, "a key is bounded", key);
  return 0;
}
