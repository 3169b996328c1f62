// The stations a sample lists: the strongest signals.
#include "service/live/strongest_stations.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cindra::service {
namespace {

// Passes five stations to strongestStations with limits of 3, 2, 5 and 9. The limit is a ceiling
// rather than a required count: asking for 9 out of five gives back the five.
TEST(StrongestStations, KeepsTheStrongestSignalsAndTheLowerAddressOfEqualOnes) {
  const WiFiClients stations{{"02:00:00:00:00:01", -70},
                             {"02:00:00:00:00:02", -40},
                             {"02:00:00:00:00:03", -55},
                             {"02:00:00:00:00:04", -55},
                             {"02:00:00:00:00:05", -90}};
  EXPECT_EQ(strongestStations(stations, 3), (WiFiClients{{"02:00:00:00:00:02", -40},
                                                         {"02:00:00:00:00:03", -55},
                                                         {"02:00:00:00:00:04", -55}}));
  // The cut falls between the two stations at -55, so the address alone decides: the one ending in
  // 03 stays and 04 goes.
  EXPECT_EQ(strongestStations(stations, 2),
            (WiFiClients{{"02:00:00:00:00:02", -40}, {"02:00:00:00:00:03", -55}}));
  EXPECT_EQ(strongestStations(stations, 5), stations);
  EXPECT_EQ(strongestStations(stations, 9), stations);
}

}  // namespace
}  // namespace cindra::service
