// Completions handed to the caller's executor in bursts: every completion
// that becomes ready while a burst is queued joins it, so one wake-up of a
// pool thread delivers many replies. Completions still never run inline in
// the caller, nor on the connection's strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "redis/batch_inbox.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

class CompletionQueue : public std::enable_shared_from_this<CompletionQueue> {
 public:
  explicit CompletionQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void push(UniqueFunction<void()> completion);

 private:
  void run_ready();

  asio::any_io_executor executor_;
  BatchInbox<UniqueFunction<void()>> ready_;
};

}  // namespace kesta::redis
