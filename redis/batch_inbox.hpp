// Items pushed from any thread and taken by one consumer in batches. The
// push that finds no wake-up pending says so, and its caller wakes the
// consumer once; every item pushed before the consumer takes joins the same
// batch, so one wake-up handles a whole burst. Once closed it takes no more
// items; a wake that must not outlive the close (a thread-safe function let
// go at the close) is given to push and runs under the lock.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace kesta::redis {

template <class T>
class BatchInbox {
 public:
  // True when the caller must wake the consumer. Closed, the item is
  // dropped.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    return wake();
  }

  // Several items at once, in order; true as for push().
  bool push_all(std::vector<T>&& items) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (items_.empty()) {
      items_ = std::move(items);
    } else {
      for (T& item : items) items_.push_back(std::move(item));
    }
    return wake();
  }

  // As push(), but `wake` itself runs, under the lock, when the consumer
  // must be woken, so that no wake follows close(). Closed, the item is
  // dropped. True when it was queued.
  template <class Wake>
  bool push(T item, Wake&& wake) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (this->wake()) wake();
    return true;
  }

  // As push(wake), then closed behind the item: `then` runs under the
  // same lock, so nothing comes after it.
  template <class Wake, class Then>
  bool push_last(T item, Wake&& wake, Then&& then) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (this->wake()) wake();
    closed_ = true;
    then();
    return true;
  }

  // No push is taken from here on; what was queued stays for take(). For
  // the call that closes it, `then` runs under the lock, after any wake.
  // True for that call.
  template <class Then>
  bool close(Then&& then) {
    std::lock_guard lock(mutex_);
    if (std::exchange(closed_, true)) return false;
    then();
    return true;
  }
  bool close() {
    return close([] {});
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
  bool closed_ = false;
};

}  // namespace kesta::redis
