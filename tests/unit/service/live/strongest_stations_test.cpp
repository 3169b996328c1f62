// The stations a sample lists: the strongest signals.
#include "service/live/strongest_stations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::service {
namespace {

TEST(StrongestStations, KeepsTheStrongestSignalsAndTheLowerAddressOfEqualOnes) {
  const WiFiClients stations{{"02:00:00:00:00:01", -70},
                             {"02:00:00:00:00:02", -40},
                             {"02:00:00:00:00:03", -55},
                             {"02:00:00:00:00:04", -55},
                             {"02:00:00:00:00:05", -90}};
  // The signals -40, -55 and -55 win over -70 and -90. The expected list stands in address order,
  // not by strength.
  EXPECT_EQ(strongestStations(stations, 3), (WiFiClients{{"02:00:00:00:00:02", -40},
                                                         {"02:00:00:00:00:03", -55},
                                                         {"02:00:00:00:00:04", -55}}));
  // One place is left after -40 and two stations tie for it at -55, so the lower address, ending
  // in 03, takes it.
  EXPECT_EQ(strongestStations(stations, 2),
            (WiFiClients{{"02:00:00:00:00:02", -40}, {"02:00:00:00:00:03", -55}}));
  // A limit equal to the number of stations, or above it, drops nothing.
  EXPECT_EQ(strongestStations(stations, 5), stations);
  EXPECT_EQ(strongestStations(stations, 9), stations);
}

// The figures of the same stations: those without a signal come last, and
// the signals kept are strongestStations' own.
TEST(StrongestStations, LinksKeepTheSameStationsAndThoseWithoutASignalLast) {
  // The station ending in 02 has a figure but no signal, and 04 has no figures at all; both rank
  // behind even -90.
  const StationLinks links{{"02:00:00:00:00:01", {.Signal = -70, .ReceiveBytes = 1}},
                           {"02:00:00:00:00:02", {.ReceiveBytes = 2}},
                           {"02:00:00:00:00:03", {.Signal = -55}},
                           {"02:00:00:00:00:04", {}},
                           {"02:00:00:00:00:05", {.Signal = -90}}};
  EXPECT_EQ(strongestLinks(links, 2),
            (StationLinks{{"02:00:00:00:00:01", {.Signal = -70, .ReceiveBytes = 1}},
                          {"02:00:00:00:00:03", {.Signal = -55}}}));
  // Three stations have a signal, so the fourth place goes to one without: 02 stays and 04 is
  // dropped.
  EXPECT_EQ(strongestLinks(links, 4),
            (StationLinks{{"02:00:00:00:00:01", {.Signal = -70, .ReceiveBytes = 1}},
                          {"02:00:00:00:00:02", {.ReceiveBytes = 2}},
                          {"02:00:00:00:00:03", {.Signal = -55}},
                          {"02:00:00:00:00:05", {.Signal = -90}}}));
  EXPECT_EQ(strongestLinks(links, 5), links);
  // Picking links and then taking their signals must equal taking the signals first and then
  // picking, from a limit of zero up to all five. At 2, both ways give -70 and -55.
  for (std::size_t most = 0; most <= 5; ++most)
    EXPECT_EQ(signalsOf(strongestLinks(links, most)), strongestStations(signalsOf(links), most))
        << most;
}

}  // namespace
}  // namespace cindra::service
