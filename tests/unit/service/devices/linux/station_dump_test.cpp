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

using ReadStationDump = FakeIw;

TEST_F(ReadStationDump, PassesTheNameAsOneArgument) {
  iw("printf '%s\\n' \"$#\" \"$@\" > '" + (dir_ / "args").string() + "'\ncat '" +
     twoStationsFixture + "'");
  auto stations = readStationDump("wl an0; echo Station x");
  ASSERT_TRUE(stations) << stations.error();
  EXPECT_EQ(signalsOf(*stations), twoStations);
  EXPECT_EQ(read("args"), "4\ndev\nwl an0; echo Station x\nstation\ndump\n");
}

TEST_F(ReadStationDump, AFailingToolGivesItsFailure) {
  // What it printed before failing is not used.
  iw("cat '" + twoStationsFixture + "'; exit 237");
  EXPECT_EQ(readStationDump("wlan0").error(), "exit status 237");
  iw("cat '" + twoStationsFixture + "'; kill -TERM $$");
  EXPECT_EQ(readStationDump("wlan0").error(), "signal: terminated");
  // Not installed: nothing called iw on the search path.
  ScopedEnv onlyTree("PATH", dir_.string());
  tree_.remove("iw");
  EXPECT_EQ(readStationDump("wlan0").error(), "exec: \"iw\": executable file not found in $PATH");
}

}  // namespace
}  // namespace cindra::service
