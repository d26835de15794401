// The road from a client's subscriber to the JavaScript thread: messages
// queue here, one wake-up tells JavaScript to take them, and it takes them
// in bounded batches, one per turn of its loop. What waits is bounded in
// bytes: past the bound the subscriber stops reading until JavaScript has
// taken half of it.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "binding/errors/module_error.hpp"
#include "redis/batch_inbox.hpp"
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
  // [more, text, meta, names, values, targets]: per item six numbers in
  // `meta` (a Float64Array): to, kind, channel, start, end, pattern. `to`
  // is a subscription id, or -(i + 1) for the ids in targets[i]; kind 0..2
  // is a message of that topic kind, 3 resubscribed, 4 ended; channel and
  // pattern index `names` (pattern -1: none). A payload is text.slice(start,
  // end), or values[-start - 1] when start < 0 (bytes, long text, the error
  // that ended the subscriptions).
  Expected<napi_value> take(napi_env env);
  void raise_max_pending(std::size_t bytes);
  Checked keep_loop_alive(napi_env env, bool alive);
  // The JavaScript side let go: no more wake-ups.
  void release() noexcept;

 private:
  // What one read delivered, and what came after it, up to one batch of
  // JavaScript: the bytes of its messages side by side, so that a message
  // costs no allocation of its own and the bytes are freed once per batch.
  struct Entry {
    enum class Kind : std::uint8_t { Message, Resubscribed, Ended } kind = Kind::Message;
    redis::TopicKind topic = redis::TopicKind::Channel;
    redis::SubscriptionId to = 0;
    std::vector<redis::SubscriptionId> also;
    std::size_t channel = 0, pattern = 0, payload = 0, end = 0;  // offsets in bytes
    std::optional<redis::Error> why;
  };
  struct Block {
    std::string bytes;
    std::vector<Entry> entries;
  };

  static void call_wake(napi_env env, napi_value wake, void* context, void*);
  static void finalized(napi_env, void* data, void*);
  // One block of entries, at most kBatch, from messages[from, to).
  static Block pack(std::vector<redis::PubSubMessage>& messages, std::size_t from, std::size_t to);
  bool queue(Block block);
  void queue_event(Entry entry);
  // JavaScript thread: whole blocks up to one batch, and whether more wait.
  std::vector<Block> next_blocks(bool& more);
  // JavaScript thread: what the taken blocks held no longer counts.
  void taken(std::vector<Block> const& blocks);
  class Packer;
  static Checked pack_meta(napi_env env, Packer& packer, Block const& block,
                           std::vector<double>& meta);
  // No wake-up from here on, and nothing kept.
  void shut() noexcept;

  redis::BatchInbox<Block> inbox_;
  // JavaScript thread: blocks taken from the inbox, handed over from `next_` on.
  std::vector<Block> taken_;
  std::size_t next_ = 0;
  // JavaScript thread: the last batch said more, so another take follows
  // and finds whatever comes meanwhile without a wake-up.
  bool draining_ = false;
  // Read by a push's wake under the inbox's lock; written before the first
  // push and after the inbox closes.
  napi_threadsafe_function function_ = nullptr;
  // The bound on what waits.
  std::mutex flow_mutex_;
  std::size_t bytes_ = 0;
  std::size_t max_pending_ = kDefaultMaxPending;
  bool paused_ = false;
  std::weak_ptr<redis::Subscriber> subscriber_;
};

}  // namespace kesta::binding
