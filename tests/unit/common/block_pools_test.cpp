// Blocks for many small long-lived records: carved together from chunks,
// each size from its own pool, a block given back serving the next.
#include "common/block_pools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace cindra::common {
namespace {

TEST(BlockPools, BlocksOfASizeComeFromSharedChunksAndAreReused) {
  BlockPools pools;
  struct Case {
    std::size_t bytes;
    std::size_t blockSize;  // rounded up to 16
  } cases[] = {{1, 16}, {24, 32}, {200, 208}, {1400, 1408}};
  for (const Case& c : cases) {
    const std::size_t before = pools.reserved();
    const std::size_t perChunk = BlockPools::chunkBytes / c.blockSize;
    std::vector<void*> taken;
    std::set<std::uintptr_t> addresses;
    for (std::size_t i = 0; i < perChunk; ++i) {
      taken.push_back(pools.take(c.bytes));
      addresses.insert(reinterpret_cast<std::uintptr_t>(taken.back()));
    }
    // One chunk of its own holds them all, each apart from the others.
    EXPECT_EQ(pools.reserved(), before + BlockPools::chunkBytes) << c.bytes;
    EXPECT_EQ(addresses.size(), perChunk) << c.bytes;
    std::uintptr_t lowest = *addresses.begin(), highest = *addresses.rbegin();
    EXPECT_EQ(highest - lowest, (perChunk - 1) * c.blockSize) << c.bytes;
    // A block given back serves the next take of its size, with no new chunk.
    void* freed = taken[perChunk / 2];
    pools.give(freed, c.bytes);
    EXPECT_EQ(pools.take(c.bytes), freed) << c.bytes;
    EXPECT_EQ(pools.reserved(), before + BlockPools::chunkBytes) << c.bytes;
    // One more than a chunk holds takes the next.
    pools.take(c.bytes);
    EXPECT_EQ(pools.reserved(), before + 2 * BlockPools::chunkBytes) << c.bytes;
  }
}

TEST(PoolAllocator, SharedRecordsLiveInThePools) {
  BlockPools pools;
  struct Record {
    std::uint64_t Figures[20];
  };
  {
    auto record = std::allocate_shared<Record>(PoolAllocator<Record>(&pools), Record{});
    EXPECT_EQ(pools.reserved(), BlockPools::chunkBytes);
    // Arrays are the heap's.
    std::vector<int, PoolAllocator<int>> list(100, 0, PoolAllocator<int>(&pools));
    EXPECT_EQ(pools.reserved(), BlockPools::chunkBytes);
  }
  // The record's block went back: the next one takes it.
  auto again = std::allocate_shared<Record>(PoolAllocator<Record>(&pools), Record{});
  EXPECT_EQ(pools.reserved(), BlockPools::chunkBytes);
}

}  // namespace
}  // namespace cindra::common
