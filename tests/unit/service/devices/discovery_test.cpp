// The line reader, the `iw dev` parser and the LAN name filter.
#include "service/devices/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "fixture_file.hpp"
#include "service/devices/state.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::readFixture;

TEST(ScanLines, LineRules) {
  using text::scanLines;
  EXPECT_EQ(scanLines("", text::toolOutputLines), std::vector<std::string_view>{});
  EXPECT_EQ(scanLines("a\n", text::toolOutputLines), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(scanLines("a\r\nb", text::toolOutputLines), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(scanLines("\n\nx\r", text::toolOutputLines),
            (std::vector<std::string_view>{"", "", "x"}));
  // Only a carriage return right before the line feed goes.
  EXPECT_EQ(scanLines("a\rb\n", text::toolOutputLines), (std::vector<std::string_view>{"a\rb"}));
}

TEST(ScanLines, StopsAtTheFirstOverlongLine) {
  std::string longest(text::maxLineLength, 'x');
  std::string tooLong(text::maxLineLength + 1, 'y');
  auto lines =
      text::scanLines("first\n" + longest + "\n" + tooLong + "\nafter\n", text::toolOutputLines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), text::maxLineLength);
  // A carriage return counts towards the length.
  EXPECT_EQ(text::scanLines(longest + "\r\nafter", text::toolOutputLines).size(), 0u);
}

TEST(Text, TrimAndFieldsKnowUnicodeSpace) {
  EXPECT_EQ(text::trimSpace(" \t\v\f\r\n x y \n"), "x y");
  EXPECT_EQ(text::trimSpace("\u00a0\u3000name\u2003\u0085"), "name");
  EXPECT_EQ(text::trimSpace("\u00e9t\u00e9"), "\u00e9t\u00e9");  // é is no space
  EXPECT_EQ(text::fields("  a\u2000b\t\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(text::fields(" \u205f "), std::vector<std::string_view>{});
}

struct IwDevCase {
  const char* name;
  std::string output;
  std::vector<std::string> expected;
};

class ParseIwDev : public testing::TestWithParam<IwDevCase> {};

TEST_P(ParseIwDev, Names) {
  EXPECT_EQ(parseIwDev(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ParseIwDev,
    testing::Values(IwDevCase{"TwoPhys", readFixture("iw/dev-two-phys.txt"), {"wlan1", "wlan0"}},
                    IwDevCase{"CrLf", readFixture("iw/dev-two-phys-crlf.txt"), {"wlan1", "wlan0"}},
                    // Debian 12's iw on its 6.1 kernel with three mac80211_hwsim radios:
                    // the last phy first, each with an unnamed P2P-device beside its
                    // interface.
                    IwDevCase{"RealKernelThreeRadios",
                              readFixture("iw/dev-hwsim-three-radios.txt"),
                              {"wlan2", "wlan1", "wlan0"}},
                    IwDevCase{"Empty", "", {}},
                    IwDevCase{"ExtraWords", "Interface   wlan0 extra words\n", {"wlan0"}},
                    IwDevCase{"KeywordAlone", "\tInterface\n", {}},
                    IwDevCase{"LowerCase", "\tinterface wlan0\n", {}},
                    IwDevCase{"PrefixOfLongerWord", "Interfaces wlan9\n", {"wlan9"}},
                    IwDevCase{
                        "UnicodeSpaceSeparates", "\u00a0Interface\u2002wl\u00e1n\n", {"wl\u00e1n"}},
                    IwDevCase{"OverlongLineStopsReading",
                              "Interface a\n" + std::string(70000, 'z') + "\nInterface b\n",
                              {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterLANNames, DropsEveryNameHoldingLo) {
  std::vector<std::string> names{"lo",     "eth0",  "wlo1", "vlo5",       "Loopback 1",
                                 "LOCAL",  "wlan0", "",     "Ethernet 2", "bLOb",
                                 "enp3s0", "Wi-Fi", "l-o"};
  EXPECT_EQ(filterLANNames(names),
            (std::vector<std::string>{"eth0", "wlan0", "Ethernet 2", "enp3s0", "Wi-Fi", "l-o"}));
}

TEST(DeviceLists, OfferedAndLogged) {
  DeviceLists lists;
  lists.System = {"lo", "eth0", "wlan0", "q\"b\\c"};
  lists.LAN = filterLANNames(lists.System);
  lists.WiFi = {"wlan0", "a\x1b[2J"};
  EXPECT_EQ(offeredDevices(lists),
            (std::vector<std::string>{"eth0", "wlan0", "q\"b\\c", "wlan0", "a\x1b[2J"}));
  EXPECT_EQ(consoleList(lists.LAN), R"([eth0 wlan0 "q\"b\\c"])");
  EXPECT_EQ(consoleList(lists.WiFi), R"([wlan0 "a\x1b[2J"])");
  EXPECT_EQ(consoleList({}), "[]");
}

TEST(NetworkDevices, TheGenerationCountsChanges) {
  state::NetworkDevices devices;
  EXPECT_EQ(devices.snapshot().Generation, 0u);
  EXPECT_FALSE(devices.replace({}));
  EXPECT_TRUE(devices.replace({"eth0"}));
  EXPECT_FALSE(devices.replace({"eth0"}));
  EXPECT_TRUE(devices.replace({"eth0", "wlan0"}));
  // Back to an earlier list is a change all the same.
  EXPECT_TRUE(devices.replace({"eth0"}));
  auto now = devices.snapshot();
  EXPECT_EQ(now.Names, std::vector<std::string>{"eth0"});
  EXPECT_EQ(now.Generation, 3u);
  EXPECT_EQ(devices.names(), now.Names);
}

}  // namespace
}  // namespace cindra::service
