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
  EXPECT_EQ(signalsOf(state::wifiStations.snapshot("wlan0")), twoStations);

  // An interface the tool fails for gets an empty map; the other keeps its own.
  state::wifiStations.replace("eth0", {{"aa", {.Signal = -5}}});
  EXPECT_FALSE(wifiMonitorPassFor("eth0"));
  EXPECT_EQ(state::wifiStations.snapshot("eth0"), service::StationLinks{});
  EXPECT_EQ(signalsOf(state::wifiStations.snapshot("wlan0")), twoStations);

  // The maps of interfaces not kept go.
  state::wifiStations.retain({"eth0"});
  EXPECT_EQ(state::wifiStations.snapshot("wlan0"), service::StationLinks{});
}
// A scraper of /metrics watches every wireless interface: each is dumped on
// the tick, shown or not, and each keeps its figures beside the others'.
TEST_F(WiFiMonitorPass, ScrapesWatchEveryWirelessInterface) {
  iw("case \"$2\" in wlan0) cat '" + twoStationsFixture +
     "' ;; wlan1) printf 'Station aa (on wlan1)\\n\\trx bytes:\\t7\\n' ;; *) exit 1 ;; esac");
  StationMonitor monitor({"wlan0", "wlan1"});
  monitor.tick({}, true);
  EXPECT_EQ(signalsOf(state::wifiStations.snapshot("wlan0")), twoStations);
  EXPECT_EQ(state::wifiStations.snapshot("wlan1"),
            (service::StationLinks{{"aa", {.ReceiveBytes = 7}}}));
  EXPECT_EQ(state::wifiStations.all().size(), 2u);

  // Without scrapes only what the viewers see stays.
  for (int i = 0; i < 4; ++i) monitor.tick({"wlan1"});
  EXPECT_EQ(state::wifiStations.snapshot("wlan0"), service::StationLinks{});
  EXPECT_EQ(state::wifiStations.all().size(), 1u);
}

}  // namespace
}  // namespace cindra::service
