// Temperature sensors from the hwmon class, or else from the thermal zones.
#include "hoststats/linux/temperatures.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_key.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "hoststats/hoststats.hpp"
#include "hoststats/linux/files.hpp"

namespace cindra::hoststats {

namespace {

void addFailure(Temperatures& out, std::string_view message) {
  if (out.Failure) {
    out.Failure->append("; ").append(message);
  } else {
    out.Failure.emplace(message);
  }
}

// The degrees in the sensor file `path`, read and parsed; none when either
// fails, with the failure added to `out`.
template <class Parse>
std::optional<double> readCelsius(const std::string& path, FileBuffer& buffer, Parse parse,
                                  Temperatures& out) {
  const auto content = readWholeFile(path, buffer);
  if (!content) {
    addFailure(out, describeError("read", path, content.error()));
    return std::nullopt;
  }
  const auto celsius = parse(*content);
  if (!celsius) {
    addFailure(out, path + ": " + celsius.error());
    return std::nullopt;
  }
  return *celsius;
}

// An input file F in directory D, for example
//   /sys/class/hwmon/hwmon0/temp1_input   45000
//   /sys/class/hwmon/hwmon0/temp1_label   Core 0
//   /sys/class/hwmon/hwmon0/name          coretemp
// gives coretemp_core_0 at 45 degrees. The inputs come grouped by directory,
// so each directory's name file is read once.
void readHwmonSensors(const std::vector<std::string>& inputs, Temperatures& out) {
  thread_local FileBuffer buffer(sysfsAttributeBound);
  std::string dir, path;
  std::expected<std::string, std::string> name = std::unexpected(std::string());
  bool haveDir = false;
  for (const std::string& input : inputs) {
    const std::size_t slash = input.rfind('/');
    const std::string_view inputDir = std::string_view(input).substr(0, slash);
    const std::string_view file = std::string_view(input).substr(slash + 1);
    if (!haveDir || inputDir != dir) {
      haveDir = true;
      dir = inputDir;
      path.assign(dir).append("/name");
      const auto content = readWholeFile(path, buffer);
      if (content) {
        name = std::string(text::trimSpace(*content));
      } else {
        name = std::unexpected(describeError("read", path, content.error()));
      }
    }
    if (!name) {
      addFailure(out, name.error());
      continue;
    }
    const auto celsius = readCelsius(input, buffer, parseHwmonInput, out);
    if (!celsius) continue;
    // The label is optional: a missing or empty one leaves the bare name.
    path.assign(dir).append("/").append(file.substr(0, file.find('_'))).append("_label");
    const auto labelContent = readWholeFile(path, buffer);
    const std::string label =
        labelContent && !labelContent->empty() ? hwmonLabel(*labelContent) : std::string();
    out.Readings.push_back({hwmonKey(*name, label), *celsius});
  }
}

// A zone directory holds its kind and its temperature:
//   /sys/class/thermal/thermal_zone0/type   cpu-thermal
//   /sys/class/thermal/thermal_zone0/temp   45000
// Read, check and parse as readHwmonSensors does, for the files of a zone.
void readThermalZones(const std::vector<std::string>& zones, Temperatures& out) {
  thread_local FileBuffer buffer(sysfsAttributeBound);
  std::string path;
  for (const std::string& zone : zones) {
    path.assign(zone).append("/type");
    const auto content = readWholeFile(path, buffer);
    if (!content) {
      addFailure(out, describeError("read", path, content.error()));
      continue;
    }
    std::string key = text::boundedKey(text::trimSpace(*content));
    path.assign(zone).append("/temp");
    const auto celsius = readCelsius(path, buffer, parseThermalTemp, out);
    if (!celsius) continue;
    out.Readings.push_back({std::move(key), *celsius});
  }
}

}  // namespace

std::string hwmonLabel(std::string_view content) {
  std::string label(text::trimSpace(text::toLowerUTF8(content)));
  for (char& c : label) {
    if (c == ' ') c = '_';
  }
  return label;
}

std::string hwmonKey(std::string_view name, std::string_view label) {
  std::string key(name);
  if (!label.empty()) key.append("_").append(label);
  return text::boundedKey(key);
}

std::expected<double, std::string> parseHwmonInput(std::string_view content) {
  const std::string_view value = text::trimSpace(content);
  const auto millidegrees = text::parseDecimal(value);
  if (!millidegrees) return std::unexpected(quoteForError(value) + " is not a number");
  return *millidegrees / 1000;
}

std::expected<double, std::string> parseThermalTemp(std::string_view content) {
  const std::string_view value = text::trimSpace(content);
  const auto millidegrees = text::parseInteger<std::int64_t>(value);
  if (!millidegrees) return std::unexpected(quoteForError(value) + " is not an integer");
  return static_cast<double>(*millidegrees) / 1000;
}

Temperatures readTemperatures() {
  Temperatures out;
  const std::string_view root = sysRoot();
  // The hwmon chips are listed once for both of their searches.
  const std::vector<std::string> chips = glob(common::joinPath(root, "class/hwmon/hwmon*"));
  std::vector<std::string> inputs = globBelow(chips, "temp*_input");
  if (inputs.empty()) inputs = globBelow(chips, "device/temp*_input");
  if (!inputs.empty()) {
    readHwmonSensors(inputs, out);
    return out;
  }
  readThermalZones(glob(common::joinPath(root, "class/thermal/thermal_zone*")), out);
  return out;
}

}  // namespace cindra::hoststats
