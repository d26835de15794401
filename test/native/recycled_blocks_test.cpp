// The per-thread cache of small blocks behind the objects made per call:
// a freed block serves the next allocation of its size class on the thread
// that freed it, within the cache's bounds, whichever thread made it.
#include "redis/recycled_blocks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kesta::redis::cached_blocks;
using kesta::redis::give_block;
using kesta::redis::kBlockCaching;
using kesta::redis::kLargestCachedBlock;
using kesta::redis::RecyclingAllocator;
using kesta::redis::take_block;

TEST(RecycledBlocks, AFreedBlockServesTheNextOfItsSizeClass) {
  if (!kBlockCaching) GTEST_SKIP() << "no caching under the address sanitizer";
  std::size_t const before = cached_blocks();
  void* const first = take_block(40);
  give_block(first, 40);
  EXPECT_EQ(cached_blocks(), before + 1);
  // 25 to 40 bytes share a chunk of the allocator, and so a class.
  void* const again = take_block(30);
  EXPECT_EQ(again, first);
  EXPECT_EQ(cached_blocks(), before);
  give_block(again, 30);

  // Larger blocks go straight back to the allocator.
  std::size_t const held = cached_blocks();
  give_block(take_block(kLargestCachedBlock + 1), kLargestCachedBlock + 1);
  EXPECT_EQ(cached_blocks(), held);
  give_block(nullptr, 16);
  EXPECT_EQ(cached_blocks(), held);
}

TEST(RecycledBlocks, TheCacheIsBoundedAndFreedBlocksStayWithTheFreeingThread) {
  if (!kBlockCaching) GTEST_SKIP() << "no caching under the address sanitizer";
  constexpr std::size_t kMany = 5000;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kMany; ++i) blocks.push_back(take_block(64));
  std::size_t const mine = cached_blocks();
  std::size_t kept = 0;
  // Made here, freed on another thread: that thread keeps what it may.
  std::thread([&] {
    for (void* block : blocks) give_block(block, 64);
    kept = cached_blocks();
    for (std::size_t i = 0; i < kept; ++i) blocks[i] = take_block(64);
    EXPECT_EQ(cached_blocks(), 0u);
    for (std::size_t i = 0; i < kept; ++i) give_block(blocks[i], 64);
  }).join();  // and frees its cache as it ends
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kMany);
  EXPECT_EQ(cached_blocks(), mine);
}

TEST(RecycledBlocks, SharedObjectsComeFromTheCache) {
  if (!kBlockCaching) GTEST_SKIP() << "no caching under the address sanitizer";
  struct Item {
    int value;
  };
  auto first = std::allocate_shared<Item>(RecyclingAllocator<Item>{}, Item{1});
  Item const* const where = first.get();
  first.reset();
  auto second = std::allocate_shared<Item>(RecyclingAllocator<Item>{}, Item{2});
  EXPECT_EQ(second.get(), where);
  EXPECT_EQ(second->value, 2);
}

}  // namespace
