/*
 * Keeps one free list per block size: take pops its head, give pushes onto it, and grow refills an
 * empty one from a new chunk.
 */
#include "common/block_pools.hpp"

#include <algorithm>

namespace cindra::common {

void* BlockPools::take(std::size_t bytes) {
  Pool& pool = poolFor(bytes);
  if (!pool.Free) grow(pool);
  Block* block = pool.Free;
  pool.Free = block->Next;
  return block;
}

void BlockPools::give(void* memory, std::size_t bytes) {
  Pool& pool = poolFor(bytes);
  auto* block = static_cast<Block*>(memory);
  // The link overwrites the block's first bytes, so the record must already be destroyed.
  block->Next = pool.Free;
  pool.Free = block;
}

BlockPools::Pool& BlockPools::poolFor(std::size_t bytes) {
  // 1 to 16 bytes share the 16-byte pool; 17 gives 32.
  const std::size_t size = (std::max(bytes, sizeof(Block)) + 15) / 16 * 16;
  for (Pool& pool : pools_)
    if (pool.Size == size) return pool;
  pools_.push_back(Pool{size, nullptr});
  return pools_.back();
}

void BlockPools::grow(Pool& pool) {
  chunks_.push_back(std::make_unique<std::byte[]>(chunkBytes));
  std::byte* chunk = chunks_.back().get();
  // A tail too short for a block stays unused: size 48 yields 682 blocks, leaving 32 bytes.
  for (std::size_t at = 0; at + pool.Size <= chunkBytes; at += pool.Size) {
    auto* block = reinterpret_cast<Block*>(chunk + at);
    block->Next = pool.Free;
    pool.Free = block;
  }
}

}  // namespace cindra::common
