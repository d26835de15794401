// The road from a client's subscriber to the JavaScript thread: messages
// queue here, one wake-up tells JavaScript to take them, and it takes them
// in bounded batches, one per turn of its loop. What waits is bounded in
// bytes: past the bound the subscriber stops reading until JavaScript has
// taken half of it.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "binding/errors/module_error.hpp"
#include "redis/pubsub/subscriber.hpp"

namespace kesta::binding {

class SubscriberFeed final : public redis::SubscriberSink,
                             public std::enable_shared_from_this<SubscriberFeed> {
 public:
  static constexpr std::size_t kDefaultMaxPending = 64u << 20;
  static constexpr std::size_t kBatch = 1024;

  // JavaScript thread: `wake` is called (without arguments) whenever
  // messages wait and no wake-up is on its way.
  static Expected<std::shared_ptr<SubscriberFeed>> open(
      napi_env env, napi_value wake, std::shared_ptr<redis::Subscriber> subscriber);

  // On the subscriber's strand.
  bool deliver(std::vector<redis::PubSubMessage>& messages) override;
  void resubscribed() override;
  void ended(std::optional<redis::Error> why) override;

  // JavaScript thread, all of them.
  // [more, (to, kind, channel, message, pattern) ...], kind 0..2 for a
  // message, 3 resubscribed, 4 ended (message: the error or undefined).
  Expected<napi_value> take(napi_env env);
  void raise_max_pending(std::size_t bytes);
  Checked keep_loop_alive(napi_env env, bool alive);
  // The JavaScript side let go: no more wake-ups.
  void release() noexcept;

 private:
  struct Item {
    enum class Kind : std::uint8_t { Message, Resubscribed, Ended } kind = Kind::Message;
    redis::PubSubMessage message;
    std::optional<redis::Error> why;
  };

  static void call_wake(napi_env env, napi_value wake, void*, void*);
  static void finalized(napi_env, void* data, void*);
  void queue(Item item, std::size_t bytes);
  void wake(std::unique_lock<std::mutex>& lock);
  Expected<napi_value> item_to_js(napi_env env, Item& item, napi_value batch, std::uint32_t at);

  std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::size_t max_pending_ = kDefaultMaxPending;
  napi_threadsafe_function function_ = nullptr;
  bool alive_ = true;  // function_ may be called
  bool wake_pending_ = false;
  bool paused_ = false;
  std::weak_ptr<redis::Subscriber> subscriber_;
};

}  // namespace kesta::binding
