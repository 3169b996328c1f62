// The station listing run through a fake `iw` first on PATH, and one pass of
// the monitor against the shared state.
#include "service/devices/wifi.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "linux/host_tree.hpp"
#include "service/devices/state.hpp"

namespace cindra::service {
namespace {

using cindra::testing::environment;
using cindra::testing::ScopedEnv;
using cindra::testing::TempTree;

const std::string twoStationsFixture = std::string(CINDRA_FIXTURES) + "/iw/station-dump-two.txt";
const service::WiFiClients twoStations{{"3c:22:fb:8e:41:07", -42}, {"d8:3a:dd:10:9c:5e", -71}};

// A fake iw in a tree of its own, first on PATH.
class FakeIw : public ::testing::Test {
 protected:
  void iw(const std::string& body) { tree_.writeScript("iw", body); }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  TempTree tree_;
  ScopedEnv path_{"PATH", tree_.root().string() + ":" + environment("PATH")};
  const std::filesystem::path& dir_ = tree_.root();
};

using SignalStrength = FakeIw;

TEST_F(SignalStrength, PassesTheNameAsOneArgument) {
  iw("printf '%s\\n' \"$#\" \"$@\" > '" + (dir_ / "args").string() + "'\ncat '" +
     twoStationsFixture + "'");
  EXPECT_EQ(getSignalStrength("wl an0; echo Station x"), twoStations);
  EXPECT_EQ(read("args"), "4\ndev\nwl an0; echo Station x\nstation\ndump\n");
}

TEST_F(SignalStrength, FailingToolGivesAnEmptyMap) {
  // What it printed before failing is not used.
  iw("cat '" + twoStationsFixture + "'; exit 237");
  EXPECT_EQ(getSignalStrength("wlan0"), service::WiFiClients{});
  iw("cat '" + twoStationsFixture + "'; kill -TERM $$");
  EXPECT_EQ(getSignalStrength("wlan0"), service::WiFiClients{});
  // Not installed: nothing called iw on the search path.
  ScopedEnv onlyTree("PATH", dir_.string());
  tree_.remove("iw");
  EXPECT_EQ(getSignalStrength("wlan0"), service::WiFiClients{});
}

class WiFiMonitorPass : public FakeIw {
 protected:
  void TearDown() override { state::wifiStations.retain({}); }
};

TEST_F(WiFiMonitorPass, EachInterfaceHasItsOwnMap) {
  iw("[ \"$2\" = wlan0 ] && cat '" + twoStationsFixture + "'");
  EXPECT_TRUE(wifiMonitorPassFor("wlan0"));
  EXPECT_EQ(state::wifiStations.snapshot("wlan0"), twoStations);

  // An interface the tool fails for gets an empty map; the other keeps its own.
  state::wifiStations.replace("eth0", {{"aa", -5}});
  EXPECT_FALSE(wifiMonitorPassFor("eth0"));
  EXPECT_EQ(state::wifiStations.snapshot("eth0"), service::WiFiClients{});
  EXPECT_EQ(state::wifiStations.snapshot("wlan0"), twoStations);

  // The maps of interfaces not kept go.
  state::wifiStations.retain({"eth0"});
  EXPECT_EQ(state::wifiStations.snapshot("wlan0"), service::WiFiClients{});
}

}  // namespace
}  // namespace cindra::service
