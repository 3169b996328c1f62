#pragma once
// A fake `iw` for the tests that run the station dump: a script in a tree
// of its own, first on PATH, and the fixture output it can print.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "linux/host_tree.hpp"
#include "service/devices/wifi_clients.hpp"

namespace cindra::fixtures {

inline const std::string twoStationsFixture =
    std::string(CINDRA_FIXTURES) + "/iw/station-dump-two.txt";
inline const service::WiFiClients twoStations{{"3c:22:fb:8e:41:07", -42},
                                              {"d8:3a:dd:10:9c:5e", -71}};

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

}  // namespace cindra::fixtures
