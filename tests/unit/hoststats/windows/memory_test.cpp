// The memory figures from the system's status.
#include "hoststats/windows/memory.hpp"

#include <gtest/gtest.h>

namespace cindra::hoststats {
namespace {

TEST(MemoryFromStatus, LoadIsThePercentage) {
  const MemoryUsage m = memoryFromStatus(16'000'000'000, 9'000'000'000, 43);
  EXPECT_EQ(m.Total, 16'000'000'000u);
  EXPECT_EQ(m.Used, 7'000'000'000u);
  // The system's whole-number load, not used ÷ total (43.75).
  EXPECT_EQ(m.UsedPercent, 43.0);
  EXPECT_EQ(memoryFromStatus(100, 200, 0).Used, 0u);
}

}  // namespace
}  // namespace cindra::hoststats
