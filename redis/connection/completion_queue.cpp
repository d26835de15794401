/*
 * Collects completions under a mutex and runs them in batches on the executor; posted_ lets a
 * burst of pushes share one deferred task.
 */
#include "redis/connection/completion_queue.hpp"

#include <asio/defer.hpp>

namespace kesta::redis {

void CompletionQueue::push(UniqueFunction<void()> completion) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(completion));
    post = !posted_;
    posted_ = true;
  }
  if (post) asio::defer(executor_, [self = shared_from_this()]() { self->run_ready(); });
}

void CompletionQueue::run_ready() {
  std::vector<UniqueFunction<void()>> burst;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and run without it, so a completion may push again; that push posts
    // a new task.
    burst.swap(ready_);
    posted_ = false;
  }
  for (auto& completion : burst) completion();
}

}  // namespace kesta::redis
