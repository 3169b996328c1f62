// The statfs arithmetic, and reading the file system of a path.
#include "hoststats/linux/disk.hpp"

#include <gtest/gtest.h>

namespace cindra::hoststats {
namespace {

// Feeds chosen block counts (total, free, available to users, block size) to the arithmetic, so
// that exact bytes and percentages can be expected. The live root file system comes last, where
// only ranges can be checked.
TEST(DiskUsageTest, UsedOverUsedPlusAvailable) {
  const DiskUsage usage = diskUsageFromBlocks(1000, 300, 200, 4096);
  EXPECT_EQ(usage.Total, 1000u * 4096);
  EXPECT_EQ(usage.Used, 700u * 4096);
  EXPECT_EQ(usage.UsedPercent, 77.77777777777779);  // 700 / 900, not 700 / 1000
}

TEST(DiskUsageTest, NothingUsedOrAvailableIsZero) {
  // All 1000 blocks free and none available makes used plus available 0, so the percentage must be
  // given as 0 instead of dividing by it.
  const DiskUsage usage = diskUsageFromBlocks(1000, 1000, 0, 4096);
  EXPECT_EQ(usage.Used, 0u);
  EXPECT_EQ(usage.UsedPercent, 0);
  EXPECT_EQ(diskUsageFromBlocks(0, 0, 0, 4096).UsedPercent, 0);
}

TEST(DiskUsageTest, FullForUsersWhileReservedBlocksRemain) {
  // 950 blocks are used and 0 available, so 950 / 950 is 100 although 50 blocks are still free.
  EXPECT_EQ(diskUsageFromBlocks(1000, 50, 0, 512).UsedPercent, 100);
}

TEST(DiskUsageTest, BeyondFourGiBOfBlocks) {
  // Sizes past 32 bits must survive the 32-bit build.
  const DiskUsage usage =
      diskUsageFromBlocks(8'000'000'000ull, 2'000'000'000ull, 1'000'000'000ull, 4096);
  EXPECT_EQ(usage.Total, 8'000'000'000ull * 4096);
  EXPECT_EQ(usage.Used, 6'000'000'000ull * 4096);
}

TEST(DiskUsageTest, ReadsTheFileSystemOfAPath) {
  const auto usage = readDiskUsage("/");
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_GT(usage->Total, 0u);
  EXPECT_GE(usage->UsedPercent, 0);
  EXPECT_LE(usage->UsedPercent, 100);
  const auto missing = readDiskUsage("/no/such/path/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "statfs /no/such/path/here: No such file or directory");
}

}  // namespace
}  // namespace cindra::hoststats
