// The station listing run through a fake `iw` first on PATH.
#include "service/devices/station_dump.hpp"

#include <gtest/gtest.h>

#include <string>

#include "linux/fake_iw.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::environment;
using cindra::fixtures::FakeIw;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::twoStations;
using cindra::fixtures::twoStationsFixture;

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

}  // namespace
}  // namespace cindra::service
