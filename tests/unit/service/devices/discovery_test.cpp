// The `iw dev` parser, the LAN name filter and the device lists.
#include "service/devices/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture_file.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::readFixture;

// Checks how interface names are read from an `iw dev` listing, filtered for the LAN list and
// presented. The table-driven cases each pair a listing with the names expected in printed order
// and feed it to the parser. The remaining tests pass hand-written name lists through the filter,
// then combine its result with the wireless names to check the offered list and the console text.
// No tool is run here.
struct IwDevCase {
  const char* name;
  std::string output;
  std::vector<std::string> expected;
};

class ParseIwDev : public testing::TestWithParam<IwDevCase> {};

TEST_P(ParseIwDev, Names) {
  EXPECT_EQ(parseIwDev(GetParam().output), GetParam().expected);
}

// Lines that are too long fare differently: the 8194-letter name is skipped and wlan1 after it is
// still found, while the line of 70000 letters ends the reading, so b is lost. A name of 15
// characters passes and one of 16 is dropped. The lambda turns the name field into the test's
// suffix, so names must be unique and hold only letters, digits and underscores.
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
                    // No interface name is longer than the kernel allows.
                    IwDevCase{"LongestName", "Interface abcdefghijklmno\n", {"abcdefghijklmno"}},
                    IwDevCase{"TooLongForAnInterface",
                              "Interface wlan0\nInterface abcdefghijklmnop\nInterface " +
                                  std::string(8194, 'w') + "\nInterface wlan1\n",
                              {"wlan0", "wlan1"}},
                    IwDevCase{"OverlongLineStopsReading",
                              "Interface a\n" + std::string(70000, 'z') + "\nInterface b\n",
                              {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterLANNames, DropsEveryNameHoldingLo) {
  std::vector<std::string> names{"lo",     "eth0",  "wlo1", "vlo5",       "Loopback 1",
                                 "LOCAL",  "wlan0", "",     "Ethernet 2", "bLOb",
                                 "enp3s0", "Wi-Fi", "l-o"};
  // The match ignores case and position, so wlo1 and bLOb go, while l-o stays because its letters
  // are not adjacent. The empty name goes too, and the order is kept.
  EXPECT_EQ(filterLANNames(names),
            (std::vector<std::string>{"eth0", "wlan0", "Ethernet 2", "enp3s0", "Wi-Fi", "l-o"}));
}

TEST(DeviceLists, OfferedAndLogged) {
  DeviceLists lists;
  lists.System = {"lo", "eth0", "wlan0", "q\"b\\c"};
  lists.LAN = filterLANNames(lists.System);
  lists.WiFi = {"wlan0", "a\x1b[2J"};
  // LAN names come first, then the wireless ones, without merging: wlan0 is in both lists and
  // appears twice.
  EXPECT_EQ(offeredDevices(lists),
            (std::vector<std::string>{"eth0", "wlan0", "q\"b\\c", "wlan0", "a\x1b[2J"}));
  // Only names with special characters are quoted. The expected text is a raw string, so its
  // backslashes are characters of the output.
  EXPECT_EQ(consoleList(lists.LAN), R"([eth0 wlan0 "q\"b\\c"])");
  EXPECT_EQ(consoleList(lists.WiFi), R"([wlan0 "a\x1b[2J"])");
  EXPECT_EQ(consoleList({}), "[]");
}

}  // namespace
}  // namespace cindra::service
