#include "redis/recycled_blocks.hpp"

#include <cstdint>
#include <utility>

namespace kesta::redis {

namespace {

constexpr std::size_t kSizes = kLargestCachedBlock / kBlockGrain + 1;
// Enough for a few windows of calls in flight; beyond that the allocator
// holds the rest, and a burst does not leave its peak behind in every cache.
constexpr std::uint32_t kKeptPerSize = 1024;
constexpr std::size_t kKeptBytes = 512 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so it is usable at any point of the thread's
// life; Closer empties it when the thread ends.
struct Cache {
  FreeBlock* heads[kSizes];
  std::uint32_t counts[kSizes];
  std::size_t bytes;
  bool armed;
  bool closed;
};

thread_local Cache cache{};

struct Closer {
  void arm() noexcept {}
  ~Closer() {
    cache.closed = true;
    for (FreeBlock*& head : cache.heads) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
    for (std::uint32_t& count : cache.counts) count = 0;
    cache.bytes = 0;
  }
};

thread_local Closer closer;

// The allocator's chunks are multiples of 16 bytes with 8 of them its own:
// a class holds the sizes that take the same chunk, so a cached block
// costs no more memory than the allocator would have spent on it.
constexpr std::size_t size_class(std::size_t size) noexcept { return (size + 7) / kBlockGrain; }
constexpr std::size_t class_bytes(std::size_t index) noexcept { return index * kBlockGrain + 8; }

}  // namespace

void* take_block(std::size_t size) {
  if (!kBlockCaching || size > kLargestCachedBlock) return ::operator new(size);
  std::size_t const index = size_class(size);
  if (FreeBlock* const block = cache.heads[index]) {
    cache.heads[index] = block->next;
    --cache.counts[index];
    cache.bytes -= class_bytes(index);
    return block;
  }
  // The largest size of the class, so that the block fits any of them.
  return ::operator new(class_bytes(index));
}

void give_block(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (!kBlockCaching || size > kLargestCachedBlock) return ::operator delete(block);
  std::size_t const index = size_class(size);
  std::size_t const bytes = class_bytes(index);
  if (cache.closed || cache.counts[index] >= kKeptPerSize || cache.bytes + bytes > kKeptBytes)
    return ::operator delete(block);
  if (!cache.armed) {
    cache.armed = true;
    closer.arm();  // its destructor, at the thread's end, frees the cache
  }
  auto* const free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.heads[index];
  cache.heads[index] = free_block;
  ++cache.counts[index];
  cache.bytes += bytes;
}

std::size_t cached_blocks() noexcept {
  std::size_t count = 0;
  for (std::uint32_t each : cache.counts) count += each;
  return count;
}

}  // namespace kesta::redis
