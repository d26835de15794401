// Small blocks of memory kept by the thread that freed them, for the next
// allocation of the same size on that thread. The objects made per call
// come and go in batches of hundreds (a window of calls in flight), far
// more than the allocator's own per-thread cache holds, so without this
// nearly every one of them takes the allocator's slow path twice.
// A block may be freed on any thread: it joins that thread's cache, or the
// allocator when the cache is full.
#pragma once

#include <cstddef>
#include <new>

namespace kesta::redis {

// Under the address sanitizer every block goes back to the allocator, so
// that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBlockCaching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kBlockCaching = false;
#else
inline constexpr bool kBlockCaching = true;
#endif
#else
inline constexpr bool kBlockCaching = true;
#endif

// Blocks up to this size are cached, in classes of kBlockGrain bytes.
inline constexpr std::size_t kBlockGrain = 16;
inline constexpr std::size_t kLargestCachedBlock = 512;

// At least `size` bytes, aligned as operator new aligns.
void* take_block(std::size_t size);
// A block from take_block(`size`), by any thread.
void give_block(void* block, std::size_t size) noexcept;

// The blocks cached by the calling thread, for tests.
std::size_t cached_blocks() noexcept;

// For allocate_shared and the containers.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(RecyclingAllocator<U> const&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(take_block(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { give_block(block, n * sizeof(T)); }
  template <class U>
  bool operator==(RecyclingAllocator<U> const&) const noexcept {
    return true;
  }
};

}  // namespace kesta::redis
