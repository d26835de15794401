#include "binding/bridge/subscriber_feed.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "redis/text/utf8.hpp"

namespace kesta::binding {

namespace {

// What a queued message costs beyond its bytes.
constexpr std::size_t kItemOverhead = 96;

std::size_t size_of(redis::PubSubMessage const& message) {
  return message.channel.size() + message.pattern.size() + message.payload.size() +
         message.to.size() * sizeof(redis::SubscriptionId) + kItemOverhead;
}

Expected<napi_value> text(napi_env env, std::string const& bytes) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, bytes.data(), bytes.size(), &value),
             "Failed to create a string.");
  return value;
}

// A string for valid UTF-8, bytes otherwise.
Expected<napi_value> payload(napi_env env, std::string const& bytes) {
  if (redis::text::is_utf8(bytes)) return text(env, bytes);
  napi_value buffer = nullptr;
  void* data = nullptr;
  KESTA_NAPI(napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer),
             "Failed to create a buffer.");
  return buffer;
}

}  // namespace

Expected<std::shared_ptr<SubscriberFeed>> SubscriberFeed::open(
    napi_env env, napi_value wake, std::shared_ptr<redis::Subscriber> subscriber) {
  auto feed = std::make_shared<SubscriberFeed>();
  feed->subscriber_ = subscriber;
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "kesta.subscriber", NAPI_AUTO_LENGTH, &name),
             "Failed to create a string.");
  // The function's finalizer owns one count on the feed.
  auto owned = std::make_unique<std::shared_ptr<SubscriberFeed>>(feed);
  KESTA_NAPI(napi_create_threadsafe_function(env, wake, nullptr, name, 0, 1, owned.get(), finalized,
                                             nullptr, call_wake, &feed->function_),
             "Failed to create a threadsafe function.");
  owned.release();
  KESTA_TRY(unref, feed->keep_loop_alive(env, false));
  (void)unref;
  subscriber->set_sink(feed);
  return feed;
}

void SubscriberFeed::finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<SubscriberFeed>> owned(
      static_cast<std::shared_ptr<SubscriberFeed>*>(data));
  std::lock_guard lock((*owned)->mutex_);
  (*owned)->alive_ = false;
  (*owned)->function_ = nullptr;
  (*owned)->items_.clear();
}

void SubscriberFeed::call_wake(napi_env env, napi_value wake, void*, void*) {
  if (env == nullptr || wake == nullptr) return;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  // A throwing listener is the JavaScript side's to report; it never throws
  // out of here.
  napi_call_function(env, undefined, wake, 0, nullptr, nullptr);
}

void SubscriberFeed::wake(std::unique_lock<std::mutex>&) {
  if (!alive_ || wake_pending_ || function_ == nullptr) return;
  wake_pending_ = true;
  napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking);
}

void SubscriberFeed::queue(Item item, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  if (!alive_) return;
  bytes_ += bytes;
  items_.push_back(std::move(item));
  wake(lock);
}

bool SubscriberFeed::deliver(std::vector<redis::PubSubMessage>& messages) {
  std::unique_lock lock(mutex_);
  if (!alive_) return true;
  for (redis::PubSubMessage& message : messages) {
    bytes_ += size_of(message);
    Item item;
    item.message = std::move(message);
    items_.push_back(std::move(item));
  }
  messages.clear();
  wake(lock);
  paused_ = bytes_ >= max_pending_;
  return !paused_;
}

void SubscriberFeed::resubscribed() {
  Item item;
  item.kind = Item::Kind::Resubscribed;
  queue(std::move(item), kItemOverhead);
}

void SubscriberFeed::ended(std::optional<redis::Error> why) {
  Item item;
  item.kind = Item::Kind::Ended;
  item.why = std::move(why);
  queue(std::move(item), kItemOverhead);
}

void SubscriberFeed::raise_max_pending(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > max_pending_ || max_pending_ == kDefaultMaxPending) max_pending_ = bytes;
}

Checked SubscriberFeed::keep_loop_alive(napi_env env, bool alive) {
  std::lock_guard lock(mutex_);
  if (function_ == nullptr) return Done{};
  KESTA_NAPI(alive ? napi_ref_threadsafe_function(env, function_)
                   : napi_unref_threadsafe_function(env, function_),
             "Failed to change the threadsafe function's hold on the loop.");
  return Done{};
}

void SubscriberFeed::release() noexcept {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  alive_ = false;
  items_.clear();
  napi_threadsafe_function function = std::exchange(function_, nullptr);
  if (function != nullptr) napi_release_threadsafe_function(function, napi_tsfn_release);
}

Expected<napi_value> SubscriberFeed::item_to_js(napi_env env, Item& item, napi_value batch,
                                               std::uint32_t at) {
  std::array<napi_value, 5> slots{};
  for (napi_value& slot : slots) napi_get_undefined(env, &slot);
  if (item.kind == Item::Kind::Message) {
    redis::PubSubMessage const& message = item.message;
    if (message.to.size() == 1) {
      napi_create_double(env, static_cast<double>(message.to.front()), &slots[0]);
    } else {
      napi_create_array_with_length(env, message.to.size(), &slots[0]);
      for (std::uint32_t i = 0; i < message.to.size(); ++i) {
        napi_value id = nullptr;
        napi_create_double(env, static_cast<double>(message.to[i]), &id);
        napi_set_element(env, slots[0], i, id);
      }
    }
    napi_create_uint32(env, static_cast<std::uint32_t>(message.kind), &slots[1]);
    KESTA_TRY(channel, text(env, message.channel));
    slots[2] = channel;
    KESTA_TRY(body, payload(env, message.payload));
    slots[3] = body;
    if (message.kind == redis::TopicKind::Pattern) {
      KESTA_TRY(pattern, text(env, message.pattern));
      slots[4] = pattern;
    }
  } else {
    napi_create_uint32(env, item.kind == Item::Kind::Resubscribed ? 3 : 4, &slots[1]);
    if (item.why) slots[3] = ModuleError::from_client(*item.why).to_js(env);
  }
  for (std::uint32_t i = 0; i < slots.size(); ++i)
    KESTA_NAPI(napi_set_element(env, batch, at + i, slots[i]), "Failed to set an element.");
  return batch;
}

Expected<napi_value> SubscriberFeed::take(napi_env env) {
  std::vector<Item> taken;
  bool more = false;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t freed = 0;
    while (!items_.empty() && taken.size() < kBatch) {
      Item& front = items_.front();
      freed += front.kind == Item::Kind::Message ? size_of(front.message) : kItemOverhead;
      taken.push_back(std::move(front));
      items_.pop_front();
    }
    bytes_ -= std::min(bytes_, freed);
    more = !items_.empty();
    if (!more) wake_pending_ = false;
    if (paused_ && bytes_ <= max_pending_ / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) {
    if (auto subscriber = subscriber_.lock()) subscriber->resume_reading();
  }
  napi_value batch = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, 1 + taken.size() * 5, &batch),
             "Failed to create an array.");
  napi_value flag = nullptr;
  napi_get_boolean(env, more, &flag);
  napi_set_element(env, batch, 0, flag);
  for (std::uint32_t i = 0; i < taken.size(); ++i) {
    KESTA_TRY(set, item_to_js(env, taken[i], batch, 1 + i * 5));
    (void)set;
  }
  return batch;
}

}  // namespace kesta::binding
