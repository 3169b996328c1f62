// The temperature file parsers, and the three searches against sysfs trees.
#include "hoststats/linux/temperatures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bounded_key.hpp"
#include "hoststats/hoststats.hpp"
#include "linux/host_tree.hpp"

namespace cindra::hoststats {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::ScopedEnv;

struct LabelCase {
  const char* name;
  // The content as read from the file, with its line feed; trimming is part of what is tested.
  const char* content;
  const char* expected;
};

class HwmonLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(HwmonLabelTest, Normalises) {
  EXPECT_EQ(hwmonLabel(GetParam().content), GetParam().expected);
}

// The ends are trimmed before spaces become underscores, or "  Composite  " would keep underscores
// around it. Each inner space gives one underscore, so two spaces give two and differ from one. A
// tab inside is not replaced. Letters of more than one byte are lowered as letters, and a byte
// that is not valid UTF-8 passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Labels, HwmonLabelTest,
    ::testing::Values(LabelCase{"SpaceAndCase", "Core 0", "core_0"},
                      LabelCase{"TrailingLineFeed", "Package id 0\n", "package_id_0"},
                      LabelCase{"TwoSpacesTwoUnderscores", "Package  id 0", "package__id_0"},
                      LabelCase{"TrimmedBeforeReplacing", "  Composite  \n", "composite"},
                      LabelCase{"OnlyWhiteSpace", " \n", ""},
                      LabelCase{"TabKept", "CPU\tDie", "cpu\tdie"},
                      LabelCase{"LettersBeyondASCII", "\xc3\x84\xc3\x96 Sensor",
                                "\xc3\xa4\xc3\xb6_sensor"},
                      LabelCase{"GreekAndCyrillic", "\xce\xa3\xd0\x96", "\xcf\x83\xd0\xb6"},
                      LabelCase{"InvalidBytesKept", "A\xff", "a\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HwmonKeyTest, NameThenLabel) {
  EXPECT_EQ(hwmonKey("coretemp", "core_0"), "coretemp_core_0");
  // Without a label there is no underscore, but an empty name keeps it, so the two cases stay
  // apart.
  EXPECT_EQ(hwmonKey("coretemp", ""), "coretemp");
  EXPECT_EQ(hwmonKey("", "edge"), "_edge");
  // A long label makes a key of bounded length, one per label.
  const std::string first = hwmonKey("nct6775", std::string(3000, 'x') + "1");
  const std::string second = hwmonKey("nct6775", std::string(3000, 'x') + "2");
  // The bound applies to name, underscore and label together, 3009 characters here, and not to the
  // label alone.
  EXPECT_EQ(first, text::boundedKey("nct6775_" + std::string(3000, 'x') + "1"));
  EXPECT_EQ(first.size(), text::longestKey);
  EXPECT_TRUE(first.starts_with("nct6775_xxx"));
  EXPECT_NE(first, second);
}

// Shared by the tables of both parsers, which differ in what they accept.
struct ValueCase {
  const char* name;
  const char* content;
  std::optional<double> expected;  // none: does not parse
};

class HwmonInputTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(HwmonInputTest, Parses) {
  const auto celsius = parseHwmonInput(GetParam().content);
  // Must stop the test on a mismatch, since the comparison below dereferences both sides once
  // celsius has a value.
  ASSERT_EQ(celsius.has_value(), GetParam().expected.has_value());
  if (celsius) {
    EXPECT_DOUBLE_EQ(*celsius, *GetParam().expected);
  }
}

// Values are in thousandths of a degree and may have a fraction: 45000.5 gives 45.0005. White
// space around the number is allowed, a second number is not. "nan" is refused although common
// floating-point parsers accept it, so no reading can be a NaN from such a file.
INSTANTIATE_TEST_SUITE_P(Inputs, HwmonInputTest,
                         ::testing::Values(ValueCase{"Millidegrees", "45000\n", 45},
                                           ValueCase{"Fraction", " 45000.5 ", 45.0005},
                                           ValueCase{"Negative", "-1000", -1},
                                           ValueCase{"Word", "abc", std::nullopt},
                                           ValueCase{"Empty", "\n", std::nullopt},
                                           ValueCase{"TwoNumbers", "45000 1", std::nullopt},
                                           ValueCase{"NotANumber", "nan", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

class ThermalTempTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ThermalTempTest, Parses) {
  // Stricter than the hwmon parser: "45000.5" is a temperature there and no value here.
  const auto celsius = parseThermalTemp(GetParam().content);
  ASSERT_EQ(celsius.has_value(), GetParam().expected.has_value());
  if (celsius) {
    EXPECT_DOUBLE_EQ(*celsius, *GetParam().expected);
  }
}

// Only whole numbers pass, so a fraction or an exponent is refused and not cut off at its first
// odd character. A plus sign is accepted, which std::from_chars alone would not do.
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is refused, not
// clamped.
INSTANTIATE_TEST_SUITE_P(
    Temps, ThermalTempTest,
    ::testing::Values(ValueCase{"Millidegrees", "45000\n", 45},
                      ValueCase{"Negative", "-5000\n", -5}, ValueCase{"PlusSign", "+1500", 1.5},
                      ValueCase{"Fraction", "45000.5", std::nullopt},
                      ValueCase{"Exponent", "45e3", std::nullopt},
                      ValueCase{"Empty", "", std::nullopt},
                      ValueCase{"Beyond64Bits", "9223372036854775808", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Reading {
  std::string Key;
  double Celsius;
  // Compares Celsius exactly, without the tolerance that EXPECT_DOUBLE_EQ gives in the parser
  // tests.
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Has to stay in the namespace of Reading, where gtest looks it up for its failure messages.
void PrintTo(const Reading& r, std::ostream* out) {
  *out << r.Key << "=" << r.Celsius;
}

std::vector<Reading> readingsOf(const Temperatures& temperatures) {
  std::vector<Reading> out;
  // Keeps the order of the readings, so the tests below check the order of the search too.
  for (const auto& r : temperatures.Readings) out.push_back({r.Key, r.Celsius});
  return out;
}

TEST(ReadTemperaturesTest, HwmonFirstInByteOrderWithFailures) {
  ScopedEnv sys("HOST_SYS", fixture("sys/hwmon").string());
  // The fixture also has device directories and a thermal zone, so a search that went on after
  // finding hwmon inputs would add readings.
  const Temperatures temperatures = readTemperatures();
  // hwmon0: temp10_input sorts before temp1_input; hwmon1 has no name file;
  // hwmon10 is a link and has an empty label; hwmon2's temp1_input is not a
  // number; hwmon3 has an empty name. Neither device/ nor the thermal zone
  // is read.
  EXPECT_EQ(readingsOf(temperatures), (std::vector<Reading>{{"coretemp", 47},
                                                            {"coretemp_core_0", 45},
                                                            {"coretemp_package__id_0", 46},
                                                            {"acpitz", 52},
                                                            {"nvme_composite", 53},
                                                            {"_edge", 45.0005}}));
  // One broken sensor does not cost the others: the failure stands beside the six readings above.
  ASSERT_TRUE(temperatures.Failure.has_value());
  const std::string dir = fixture("sys/hwmon/class/hwmon/").string();
  // Failures are joined with "; " in the order they were met. A file that cannot be read gives
  // "read" and its path; one that does not parse gives its path and the text it held.
  EXPECT_EQ(*temperatures.Failure, "read " + dir + "hwmon1/name: No such file or directory; " +
                                       dir + "hwmon2/temp1_input: \"abc\" is not a number");
}

TEST(ReadTemperaturesTest, DeviceDirectoriesWhenHwmonHasNoInputs) {
  ScopedEnv sys("HOST_SYS", fixture("sys/hwmon-device").string());
  const Temperatures temperatures = readTemperatures();
  EXPECT_EQ(readingsOf(temperatures), (std::vector<Reading>{{"lm75_board", 30}, {"tmp102", 31}}));
  // Finding no inputs directly under the hwmon directories only moves the search on and is not
  // reported.
  EXPECT_FALSE(temperatures.Failure.has_value()) << *temperatures.Failure;
}

TEST(ReadTemperaturesTest, ThermalZonesWhenNoHwmonSensor) {
  ScopedEnv sys("HOST_SYS", fixture("sys/thermal").string());
  const Temperatures temperatures = readTemperatures();
  // thermal_zone1 holds 45000.5, thermal_zone2 has no type; cooling_device0
  // is no zone.
  EXPECT_EQ(readingsOf(temperatures),
            (std::vector<Reading>{{"cpu-thermal", -5}, {"ddr-thermal", 61}}));
  ASSERT_TRUE(temperatures.Failure.has_value());
  const std::string dir = fixture("sys/thermal/class/thermal/").string();
  // Either file of a zone can fail it, temp in zone 1 and type in zone 2; each leaves out only its
  // own zone.
  EXPECT_EQ(*temperatures.Failure, dir +
                                       "thermal_zone1/temp: \"45000.5\" is not an integer; read " +
                                       dir + "thermal_zone2/type: No such file or directory");
}

// A machine may have no sensors at all, so a missing tree is a normal result here, while
// readMemory fails when its file is missing.
TEST(ReadTemperaturesTest, NoSensorsAnywhereIsNoFailure) {
  ScopedEnv sys("HOST_SYS", fixture("sys/none").string());
  const Temperatures temperatures = readTemperatures();
  EXPECT_TRUE(temperatures.Readings.empty());
  EXPECT_FALSE(temperatures.Failure.has_value());
}

TEST(ReadTemperaturesTest, RelativeRootFromTheWorkingDirectory) {
  // getcwd allocates the string, which is released at the end of the test.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(CINDRA_FIXTURES), 0);
  {
    // Cleans to "sys/hwmon-device" and must give the same readings as the absolute root in the
    // test of that fixture above.
    ScopedEnv sys("HOST_SYS", "./sys/hwmon-device/");
    EXPECT_EQ(readingsOf(readTemperatures()),
              (std::vector<Reading>{{"lm75_board", 30}, {"tmp102", 31}}));
  }
  // Goes back only after the readings are taken, since a relative root is looked up from the
  // directory in force during the call.
  EXPECT_EQ(::chdir(previous), 0);
  std::free(previous);
}

}  // namespace
}  // namespace cindra::hoststats
