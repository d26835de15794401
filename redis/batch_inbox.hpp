// Items pushed from any thread and taken by one consumer in batches. The
// push that finds no wake-up pending says so, and its caller wakes the
// consumer once; every item pushed before the consumer takes joins the same
// batch, so one wake-up handles a whole burst.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace kesta::redis {

template <class T>
class BatchInbox {
 public:
  // True when the caller must wake the consumer.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return wake();
  }

  // Several items at once, in order; true as for push().
  bool push_all(std::vector<T>&& items) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      items_ = std::move(items);
    } else {
      for (T& item : items) items_.push_back(std::move(item));
    }
    return wake();
  }

  // Everything pushed since the last take, in push order; the next push
  // wakes again. `spare`, a batch handed back, lends its storage to the
  // items that arrive next.
  std::vector<T> take(std::vector<T> spare = {}) {
    spare.clear();
    std::lock_guard lock(mutex_);
    std::swap(spare, items_);
    wake_pending_ = false;
    return spare;
  }

 private:
  bool wake() {
    if (wake_pending_) return false;
    wake_pending_ = true;
    return true;
  }

  std::mutex mutex_;
  std::vector<T> items_;
  bool wake_pending_ = false;
};

}  // namespace kesta::redis
