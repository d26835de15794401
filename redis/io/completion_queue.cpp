/*
 * Defers one run_ready() whenever ready_.push() returns true; the deferred handler holds a shared
 * pointer, keeping the queue alive until then.
 */
#include "redis/io/completion_queue.hpp"

#include <asio/defer.hpp>

namespace kesta::redis {

void CompletionQueue::push(UniqueFunction<void()> completion) {
  if (ready_.push(std::move(completion)))
    asio::defer(executor_, [self = shared_from_this()]() { self->run_ready(); });
}

void CompletionQueue::run_ready() {
  for (auto& completion : ready_.take()) completion();
}

}  // namespace kesta::redis
