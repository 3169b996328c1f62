// The adapter buffer's growth.
#include "hoststats/windows/interfaces.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace cindra::hoststats {
namespace {

struct GrowthCase {
  // A new size comes back only for result 111 with an asked size above the current one: 23000 over
  // 15000 gives 23000. Asking for 15000 or 100 gives nullopt, so a caller is never told to retry
  // without growing.
  const char* name;
  std::uint32_t result, current, asked;
  std::optional<std::uint32_t> next;
};

TEST(NextAdapterBufferSize, Table) {
  const GrowthCase cases[] = {
      {"Grows", 111, 15000, 23000, 23000},
      {"OverflowAskingNoMore", 111, 15000, 15000, std::nullopt},
      {"OverflowAskingLess", 111, 15000, 100, std::nullopt},
      {"OtherError", 87, 15000, 23000, std::nullopt},
      {"NoData", 232, 15000, 0, std::nullopt},
  };
  for (const GrowthCase& c : cases) {
    EXPECT_EQ(nextAdapterBufferSize(c.result, c.current, c.asked), c.next) << c.name;
  }
}

}  // namespace
}  // namespace cindra::hoststats
