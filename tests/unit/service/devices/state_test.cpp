// The shared lists of the service.
#include "service/devices/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cindra::service {
namespace {

TEST(NetworkDevices, TheGenerationCountsChanges) {
  state::NetworkDevices devices;
  EXPECT_EQ(devices.snapshot().Generation, 0u);
  EXPECT_FALSE(devices.replace({}));
  EXPECT_TRUE(devices.replace({"eth0"}));
  EXPECT_FALSE(devices.replace({"eth0"}));
  EXPECT_TRUE(devices.replace({"eth0", "wlan0"}));
  // Back to an earlier list is a change all the same.
  EXPECT_TRUE(devices.replace({"eth0"}));
  auto now = devices.snapshot();
  EXPECT_EQ(now.Names, std::vector<std::string>{"eth0"});
  EXPECT_EQ(now.Generation, 3u);
  EXPECT_EQ(devices.names(), now.Names);
}

}  // namespace
}  // namespace cindra::service
