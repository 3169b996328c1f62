#pragma once
// Blocks of a few sizes for many small records that live long, carved from
// chunks of their own: ten thousand of them then sit together instead of
// one by one between freed short-lived allocations, whose pages can go back
// to the system. A block given back serves the next record of its size;
// the chunks go with the pools. Used from one thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace cindra::common {

class BlockPools {
 public:
  // A block of at least `bytes`, aligned as operator new aligns.
  void* take(std::size_t bytes);
  // Gives back a block that take(`bytes`) returned.
  void give(void* memory, std::size_t bytes);

  // The bytes of the chunks the pools have carved so far.
  std::size_t reserved() const { return chunks_.size() * chunkBytes; }

  static constexpr std::size_t chunkBytes = 32 * 1024;

 private:
  struct Block {
    Block* Next;
  };
  struct Pool {
    std::size_t Size = 0;
    Block* Free = nullptr;
  };

  Pool& poolFor(std::size_t bytes);
  void grow(Pool& pool);

  std::deque<Pool> pools_;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
};

// An allocator that takes single records from `Pools` (and arrays from the
// heap), for std::allocate_shared and for the handlers of a socket's
// waits: the pools must outlive everything allocated from them.
template <class T>
struct PoolAllocator {
  using value_type = T;
  BlockPools* Pools;

  explicit PoolAllocator(BlockPools* pools) : Pools(pools) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : Pools(other.Pools) {}

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Pools->take(sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(memory, n);
    Pools->give(memory, sizeof(T));
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return Pools == other.Pools;
  }
};

}  // namespace cindra::common
