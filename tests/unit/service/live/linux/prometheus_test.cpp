// /metrics over fixture trees, against the description of the sample's
// figures: it writes exactly the described families, in their order.
#include "service/live/prometheus.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "linux/host_tree.hpp"
#include "service/devices/state.hpp"
#include "service/live/sample_figures.hpp"
#include "service/live/samples.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::ScopedEnv;

TEST(Prometheus, WritesEveryDescribedFamilyAndNoOther) {
  ScopedEnv proc("HOST_PROC", fixture("host/proc").string());
  ScopedEnv sys("HOST_SYS", fixture("sys/metrics").string());
  // One station that has every figure, so that each station family is written.
  state::wifiStations.replace("wlan0", {{"02:00:00:00:00:01", fixtures::everyLinkFigure()}});
  const std::string exposition = renderPrometheus();
  state::wifiStations.retain({});

  std::vector<std::string> written;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name;
    if (words >> hash >> kind >> name && hash == "#" && kind == "TYPE") written.push_back(name);
  }
  std::vector<std::string> described;
  for (const Family* family : exposedFamilies) described.emplace_back(family->Name);
  EXPECT_EQ(written, described);
}

}  // namespace
}  // namespace cindra::service
