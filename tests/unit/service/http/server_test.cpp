// The accept loop's back-off.
#include "service/http/server.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cindra::service {
namespace {

TEST(AcceptRetryPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<long> pauses;
  // The attempt number starts at 1 and the pause is 5 ms doubled n - 1 times: 640 at n = 8, then
  // 1280 is cut to 1000.
  for (unsigned n = 1; n <= 10; ++n) pauses.push_back(acceptRetryPause(n).count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace cindra::service
