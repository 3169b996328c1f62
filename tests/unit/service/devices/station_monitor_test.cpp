// The station monitor's course over the sampler's ticks, that its passes
// never overlap, and whose stations each tick keeps.
#include "service/devices/station_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/devices/state.hpp"

namespace cindra::service {
namespace {

// The monitor's course over the sampler's ticks: which tick starts a pass,
// for which interfaces. Each step is one tick: what is shown, the
// interfaces its pass dumps (space-separated, "" for no pass) and those the
// tool fails for.
struct MonitorStep {
  std::vector<std::string> shown;
  std::string pass;
  std::string failing = "";
};
struct MonitorCase {
  const char* name;
  std::vector<MonitorStep> steps;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

class StationMonitorCourse : public testing::TestWithParam<MonitorCase> {};

TEST_P(StationMonitorCourse, PassesOnTheRightTicks) {
  StationMonitor monitor({"wlan0", "wlan1"});
  int tick = 0;
  for (const MonitorStep& step : GetParam().steps) {
    const auto due = monitor.due(step.shown);
    EXPECT_EQ(joined(due), step.pass) << "tick " << tick;
    for (const std::string& dev : due)
      monitor.passed(dev, (" " + step.failing + " ").find(" " + dev + " ") == std::string::npos);
    monitor.finished();
    ++tick;
  }
}

const std::vector<std::string> none{}, wlan0{"wlan0"}, eth0{"eth0"}, wlan1{"wlan1"},
    both{"wlan0", "wlan1"}, allThree{"wlan0", "eth0", "wlan1"};

INSTANTIATE_TEST_SUITE_P(
    Ticks, StationMonitorCourse,
    testing::Values(
        MonitorCase{"NobodyWatchingRunsNothing", {{none, ""}, {none, ""}, {none, ""}, {none, ""}}},
        MonitorCase{"EveryFourthTick",
                    {{wlan0, "wlan0"},
                     {wlan0, ""},
                     {wlan0, ""},
                     {wlan0, ""},
                     {wlan0, "wlan0"},
                     {wlan0, ""}}},
        MonitorCase{"AnotherInterfaceAtOnce",
                    {{wlan0, "wlan0"}, {wlan0, ""}, {wlan1, "wlan1"}, {wlan1, ""}}},
        // Each shown interface every fourth tick from the tick that first
        // showed it; one nobody shows any more is not dumped, and shown
        // anew it is dumped at once.
        MonitorCase{"EachShownOnItsOwnCourse",
                    {{wlan0, "wlan0"},
                     {both, "wlan1"},
                     {both, ""},
                     {both, ""},
                     {both, "wlan0"},
                     {both, "wlan1"},
                     {wlan1, ""},
                     {wlan1, ""},
                     {wlan1, ""},
                     {wlan1, "wlan1"},
                     {both, "wlan0"}}},
        MonitorCase{"ShownTogetherDumpedInOnePass",
                    {{allThree, "wlan0 eth0 wlan1", "eth0"},
                     {allThree, ""},
                     {allThree, ""},
                     {allThree, ""},
                     {allThree, "wlan0 wlan1"}}},
        // A name the tool fails for is not wireless: asked once while shown,
        // again when shown anew.
        MonitorCase{"NotWirelessAskedOnce",
                    {{eth0, "eth0", "eth0"},
                     {eth0, ""},
                     {eth0, ""},
                     {eth0, ""},
                     {eth0, ""},
                     {wlan0, "wlan0"},
                     {eth0, "eth0", "eth0"}}},
        // Discovery's wireless interfaces are asked every fourth tick even
        // when the tool failed for them once.
        MonitorCase{
            "WirelessAskedAfterAFailure",
            {{wlan0, "wlan0", "wlan0"}, {wlan0, ""}, {wlan0, ""}, {wlan0, ""}, {wlan0, "wlan0"}}},
        // Another name that answers is watched like a wireless one.
        MonitorCase{"AnsweringNameWatched",
                    {{eth0, "eth0"}, {eth0, ""}, {eth0, ""}, {eth0, ""}, {eth0, "eth0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationMonitor, PassesNeverOverlap) {
  StationMonitor monitor({"wlan0"});
  ASSERT_EQ(joined(monitor.due(wlan0)), "wlan0");
  // Still running four ticks later, and when another interface is shown.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(monitor.due(wlan0).empty());
  EXPECT_TRUE(monitor.due(wlan1).empty());
  monitor.passed("wlan0", true);
  monitor.finished();
  // The pass for what is shown now comes on the next tick.
  EXPECT_EQ(joined(monitor.due(wlan1)), "wlan1");
}

// While nobody watches, the stations of every interface go but the selected
// one's: /metrics and the plain stream still show them.
TEST(StationMonitor, KeepsTheSelectedInterfacesStations) {
  state::selectedDevice.replace("wlan0");
  state::wifiStations.replace("wlan0", {{"02:00:00:00:00:01", {.Signal = -40}}});
  state::wifiStations.replace("wlan1", {{"02:00:00:00:00:02", {.Signal = -50}}});
  StationMonitor monitor({"wlan0", "wlan1"});
  monitor.tick({});
  EXPECT_FALSE(state::wifiStations.snapshot("wlan0").empty());
  EXPECT_TRUE(state::wifiStations.snapshot("wlan1").empty());
  state::selectedDevice.replace("");
  state::wifiStations.retain({});
}

}  // namespace
}  // namespace cindra::service
