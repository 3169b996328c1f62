// /metrics over fixture trees, against the description of the sample's
// figures: every family it writes shows a figure of the sample, and every
// figure that names a family finds it there.
#include "service/live/prometheus.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "linux/host_tree.hpp"
#include "service/devices/state.hpp"
#include "service/live/sample_figures.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::ScopedEnv;

TEST(Prometheus, EveryFamilyIsAFigureOfTheSampleAndTheOtherWayRound) {
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  ScopedEnv sys("HOST_SYS", fixture("sys/metrics").string());
  // One station that has every figure, so that each station family is written.
  state::wifiStations.replace("wlan0", {{"02:00:00:00:00:01",
                                         {.Signal = -42,
                                          .SignalAverage = -43,
                                          .TransmitRate = LinkRate{866.7, "VHT-MCS 9"},
                                          .ReceiveRate = LinkRate{650, ""},
                                          .ReceiveBytes = 1,
                                          .ReceivePackets = 2,
                                          .TransmitBytes = 3,
                                          .TransmitPackets = 4,
                                          .TransmitRetries = 5,
                                          .TransmitFailed = 6,
                                          .InactiveMilliseconds = 7,
                                          .ConnectedSeconds = 8}}});
  const std::string exposition = renderPrometheus();
  state::wifiStations.retain({});

  std::set<std::string> written;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name, type;
    if (words >> hash >> kind >> name >> type && hash == "#" && kind == "TYPE")
      written.insert(name);
  }
  std::set<std::string> described;
  for (const auto& figures :
       {std::vector<const Figure*>(recordFigures.begin(), recordFigures.end()),
        std::vector<const Figure*>(stationFigures.begin(), stationFigures.end())})
    for (const Figure* figure : figures)
      if (figure->Exposed) described.emplace(figure->Exposed->Name);
  EXPECT_EQ(written, described);
}

}  // namespace
}  // namespace cindra::service
