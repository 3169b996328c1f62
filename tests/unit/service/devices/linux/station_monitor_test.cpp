// One pass of the monitor through a fake `iw`, against the shared state.
#include "service/devices/station_monitor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "linux/fake_iw.hpp"
#include "service/devices/state.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::environment;
using cindra::fixtures::FakeIw;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::twoStations;
using cindra::fixtures::twoStationsFixture;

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
