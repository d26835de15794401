// How many threads may stay awake polling for what comes next at once. The
// JavaScript thread keeps one processor; a loop spinning on the last free one
// would take it from the very thread it waits for, so with one processor
// nobody spins and every wait is a sleep in the kernel.
#pragma once

#include <atomic>

namespace kesta::binding {

class SpinSeats {
 public:
  explicit SpinSeats(unsigned processors) noexcept : free_(processors > 1 ? processors - 1 : 0) {}

  // True when the caller may spin; it gives the seat back when it stops.
  bool take() noexcept {
    unsigned count = free_.load(std::memory_order_relaxed);
    while (count > 0) {
      if (free_.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void give_back() noexcept { free_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<unsigned> free_;
};

}  // namespace kesta::binding
