// The disk figures from the free space a user has.
#include "hoststats/windows/disk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace cindra::hoststats {
namespace {

TEST(DiskFromSpace, Figures) {
  const auto usage = diskFromSpace(1000, 300);
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->Total, 1000u);
  EXPECT_EQ(usage->Used, 700u);
  EXPECT_DOUBLE_EQ(usage->UsedPercent, 70);

  const std::uint64_t big = std::uint64_t{1} << 62;
  EXPECT_DOUBLE_EQ(diskFromSpace(big, big / 4)->UsedPercent, 75);
  EXPECT_DOUBLE_EQ(diskFromSpace(1000, 0)->UsedPercent, 100);
}

TEST(DiskFromSpace, ZeroTotalFails) {
  const auto usage = diskFromSpace(0, 0);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "the volume reports a total of 0 bytes");
}

TEST(DiskFromSpace, QuotaBelowFreeSpaceUsesNothing) {
  // A 10 GB quota on a volume with 50 GB free.
  const auto usage = diskFromSpace(10'000'000'000, 50'000'000'000);
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->Total, 10'000'000'000u);
  EXPECT_EQ(usage->Used, 0u);
  EXPECT_EQ(usage->UsedPercent, 0);
}

}  // namespace
}  // namespace cindra::hoststats
