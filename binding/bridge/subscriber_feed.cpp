/*
 * Carries pub/sub messages and feed events to JavaScript in batches. deliver() packs messages into
 * blocks and pushes them to an inbox, whose wake calls a thread-safe function; take() then turns
 * waiting blocks into one JavaScript array and says whether more remain. Queued bytes are counted
 * under flow_mutex_: deliver() asks for a pause at the limit, and taken() resumes reading once the
 * count has fallen to half of it. A drain that needs several take() calls keeps its place in
 * taken_ and next_, while draining_ silences wakes. The inbox is closed before the function is let
 * go.
 */
#include "binding/bridge/subscriber_feed.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "binding/convert/results.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::binding {

namespace {

// What a queued message costs beyond its bytes.
constexpr std::size_t kItemOverhead = 96;

// taken() rebuilds this sum from a packed block, so the two must count the same things, or bytes_
// would drift and pauses would come too early or too late.
std::size_t size_of(redis::PubSubMessage const& message) {
  return message.channel.size() + message.pattern.size() + message.payload.size() +
         message.also.size() * sizeof(redis::SubscriptionId) + kItemOverhead;
}

Expected<napi_value> text(napi_env env, std::string_view bytes) {
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, bytes.data(), bytes.size(), &value),
             "Failed to create a string.");
  return value;
}

// A string for valid UTF-8, bytes otherwise: a Uint8Array, as the methods'
// byte results are, not a Buffer.
Expected<napi_value> payload(napi_env env, std::string_view bytes) {
  if (redis::text::is_utf8(bytes)) return text(env, bytes);
  return bytes_to_uint8array(env, std::string(bytes));
}

}  // namespace

Expected<std::shared_ptr<SubscriberFeed>> SubscriberFeed::open(
    napi_env env, napi_value wake, std::shared_ptr<redis::Subscriber> subscriber) {
  auto feed = std::make_shared<SubscriberFeed>();
  feed->subscriber_ = subscriber;
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "kesta.subscriber", NAPI_AUTO_LENGTH, &name),
             "Failed to create a string.");
  // The function's finalizer owns one count on the feed; its calls reach
  // the feed through the same count.
  auto owned = std::make_unique<std::shared_ptr<SubscriberFeed>>(feed);
  // The queue size 0 means no limit, so a nonblocking call is never refused for a full queue. The
  // same pointer serves as finalizer data and as the context call_wake receives.
  KESTA_NAPI(napi_create_threadsafe_function(env, wake, nullptr, name, 0, 1, owned.get(), finalized,
                                             owned.get(), call_wake, &feed->function_),
             "Failed to create a threadsafe function.");
  // From here the finalizer frees the count; before this point a failed creation leaves it to the
  // unique_ptr.
  owned.release();
  KESTA_TRY(unref, feed->keep_loop_alive(env, false));
  (void)unref;
  // The sink is set last, so the first delivery already finds function_ filled in.
  subscriber->set_sink(feed);
  return feed;
}

// Takes back the count that open() gave away, so the feed lives at least until shut() has run,
// even when the host ends the function with its environment.
void SubscriberFeed::finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<SubscriberFeed>> owned(
      static_cast<std::shared_ptr<SubscriberFeed>*>(data));
  (*owned)->shut();
}

// Closing comes first, so that no later push can wake through function_ once it is null. It may
// run twice, from release() and then from the finalizer; the second run finds nothing left to
// drop.
void SubscriberFeed::shut() noexcept {
  (void)inbox_.close();
  function_ = nullptr;
  (void)inbox_.take();
  taken_.clear();
  next_ = 0;
}

void SubscriberFeed::call_wake(napi_env env, napi_value wake, void* context, void*) {
  // Node-API passes null here when the function is being torn down and JavaScript may no longer be
  // called.
  if (env == nullptr || wake == nullptr) return;
  // The last take() reported more, so another is due and will find this push too. No wake is lost:
  // take() reports no more only after it has seen the inbox empty.
  if ((*static_cast<std::shared_ptr<SubscriberFeed>*>(context))->draining_) return;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  // A throwing listener is the JavaScript side's to report; it never throws
  // out of here.
  napi_call_function(env, undefined, wake, 0, nullptr, nullptr);
}

bool SubscriberFeed::queue(Block block) {
  return inbox_.push(std::move(block), [this] {
    if (function_ != nullptr)
      napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking);
  });
}

void SubscriberFeed::queue_event(Entry entry) {
  {
    std::lock_guard lock(flow_mutex_);
    // An event is charged the overhead alone, which is what taken() gives back for an entry
    // without bytes. The limit is not checked, so events are queued even while reading is paused.
    bytes_ += kItemOverhead;
  }
  Block block;
  block.entries.push_back(std::move(entry));
  (void)queue(std::move(block));
}

// Copies the texts of messages [from, to) into one string and marks them by offsets, which stay
// valid when the block is moved. A first message with channel "news", pattern "n*" and payload
// "hi" gets channel 0, pattern 4, payload 6 and end 8; each text ends where the next begins.
SubscriberFeed::Block SubscriberFeed::pack(std::vector<redis::PubSubMessage>& messages,
                                           std::size_t from, std::size_t to) {
  Block block;
  std::size_t bytes = 0;
  for (std::size_t i = from; i < to; ++i)
    bytes += messages[i].channel.size() + messages[i].pattern.size() + messages[i].payload.size();
  block.bytes.reserve(bytes);
  block.entries.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    redis::PubSubMessage& message = messages[i];
    Entry& entry = block.entries.emplace_back();
    entry.topic = message.kind;
    entry.to = message.to;
    entry.also = std::move(message.also);
    entry.channel = block.bytes.size();
    block.bytes.append(message.channel);
    entry.pattern = block.bytes.size();
    block.bytes.append(message.pattern);
    entry.payload = block.bytes.size();
    block.bytes.append(message.payload);
    entry.end = block.bytes.size();
  }
  return block;
}

// Returns false when the caller should stop reading until resume_reading() is called.
bool SubscriberFeed::deliver(std::vector<redis::PubSubMessage>& messages) {
  bool paused = false;
  {
    std::lock_guard lock(flow_mutex_);
    // Counted before queueing for two reasons: pack() moves `also` out of the messages, and a
    // take() running in between would subtract bytes not yet added, leaving the count too high
    // afterwards.
    for (redis::PubSubMessage const& message : messages) bytes_ += size_of(message);
    paused = paused_ = bytes_ >= max_pending_;
  }
  bool queued = true;
  for (std::size_t from = 0; from < messages.size() && queued; from += kBatch)
    queued = queue(pack(messages, from, std::min(messages.size(), from + kBatch)));
  messages.clear();
  // A closed feed takes everything and keeps nothing.
  return !queued || !paused;
}

void SubscriberFeed::resubscribed() {
  Entry entry;
  entry.kind = Entry::Kind::Resubscribed;
  queue_event(std::move(entry));
}

void SubscriberFeed::ended(std::optional<redis::Error> why) {
  Entry entry;
  entry.kind = Entry::Kind::Ended;
  entry.why = std::move(why);
  queue_event(std::move(entry));
}

void SubscriberFeed::raise_max_pending(std::size_t bytes) {
  std::lock_guard lock(flow_mutex_);
  // The largest request wins, except that a limit equal to the default gives way to any value,
  // even a smaller one. After a first request below the default, a still smaller one changes
  // nothing.
  if (bytes > max_pending_ || max_pending_ == kDefaultMaxPending) max_pending_ = bytes;
}

Checked SubscriberFeed::keep_loop_alive(napi_env env, bool alive) {
  // After shut() there is no function left to hold the loop, so this succeeds without doing
  // anything.
  if (function_ == nullptr) return Done{};
  KESTA_NAPI(alive ? napi_ref_threadsafe_function(env, function_)
                   : napi_unref_threadsafe_function(env, function_),
             "Failed to change the threadsafe function's hold on the loop.");
  return Done{};
}

void SubscriberFeed::release() noexcept {
  // Copied first because shut() clears function_.
  napi_threadsafe_function const function = function_;
  // Whoever closes the inbox first decides: a second release(), or one after the finalizer, stops
  // here and never touches the function again.
  if (!inbox_.close()) return;
  shut();
  if (function != nullptr) napi_release_threadsafe_function(function, napi_tsfn_release);
}

std::vector<SubscriberFeed::Block> SubscriberFeed::next_blocks(bool& more) {
  std::vector<Block> blocks;
  std::size_t entries = 0;
  for (;;) {
    if (next_ == taken_.size()) {
      taken_ = inbox_.take(std::move(taken_));
      next_ = 0;
      if (taken_.empty()) break;
    }
    Block& block = taken_[next_];
    // Blocks are handed out whole. The first is accepted whatever its size, so each call makes
    // progress; a later one that would pass kBatch entries waits in taken_ for the next call.
    if (entries > 0 && entries + block.entries.size() > kBatch) break;
    entries += block.entries.size();
    blocks.push_back(std::move(block));
    ++next_;
  }
  more = next_ < taken_.size();
  return blocks;
}

void SubscriberFeed::taken(std::vector<Block> const& blocks) {
  std::size_t freed = 0;
  for (Block const& block : blocks) {
    freed += block.bytes.size();
    for (Entry const& entry : block.entries)
      freed += kItemOverhead + entry.also.size() * sizeof(redis::SubscriptionId);
  }
  bool resume = false;
  {
    std::lock_guard lock(flow_mutex_);
    // Clamped because the count is unsigned and would wrap below zero.
    bytes_ -= std::min(bytes_, freed);
    // The gap between the two thresholds keeps reading from flapping: with a limit of 1000,
    // reading pauses at 1000 and resumes at 500 or less.
    if (paused_ && bytes_ <= max_pending_ / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) {
    // Called after the lock is released, so it never runs while flow_mutex_ is held here. A
    // subscriber already gone has nothing to resume.
    if (auto subscriber = subscriber_.lock()) subscriber->resume_reading();
  }
}

namespace {

// Payloads up to this long share one string per batch, sliced in
// JavaScript; a longer one is a string of its own, so that keeping one
// message never keeps a whole batch alive for long.
constexpr std::size_t kPackedUpTo = 1024;

// UTF-16 code units of valid UTF-8: one per sequence, two for four bytes.
std::size_t utf16_length(std::string_view bytes) {
  std::size_t units = 0;
  // Continuation bytes add nothing, and a lead byte of 0xF0 or more adds two for a surrogate pair:
  // "é" (2 bytes) gives 1, an emoji of 4 bytes gives 2.
  for (unsigned char byte : bytes) units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
  return units;
}

}  // namespace

// The JavaScript arrays of one batch, built with as few Node-API calls as
// there are distinct values.
class SubscriberFeed::Packer {
 public:
  explicit Packer(napi_env env) : env_(env) {}

  Checked start() {
    KESTA_NAPI(napi_create_array(env_, &names_), "Failed to create an array.");
    KESTA_NAPI(napi_create_array(env_, &values_), "Failed to create an array.");
    KESTA_NAPI(napi_create_array(env_, &targets_), "Failed to create an array.");
    return Done{};
  }

  // Returns the index of the name in names_, reusing the string for a repeat. Only the first 16
  // distinct names are remembered, which bounds the search; a later one is simply stored again
  // each time.
  Expected<double> name(std::string_view bytes) {
    for (auto const& [seen, at] : recent_) {
      if (seen == bytes) return at;
    }
    KESTA_TRY(value, text(env_, bytes));
    KESTA_NAPI(napi_set_element(env_, names_, name_count_, value), "Failed to set an element.");
    if (recent_.size() < 16) recent_.emplace_back(bytes, name_count_);
    return static_cast<double>(name_count_++);
  }

  Expected<double> value(napi_value value) {
    KESTA_NAPI(napi_set_element(env_, values_, value_count_, value), "Failed to set an element.");
    // Negative, so that it can share a slot with text offsets, which start at 0: the element at
    // index 0 gives -1, index 1 gives -2.
    return -static_cast<double>(++value_count_);
  }

  // start and end of a payload in the packed text, or a value of its own.
  Expected<std::pair<double, double>> payload(std::string_view bytes) {
    bool const utf8 = redis::text::is_utf8(bytes);
    if (utf8 && bytes.size() <= kPackedUpTo) {
      double const start = static_cast<double>(units_);
      // Offsets are in UTF-16 units because JavaScript slices strings by them, not by bytes.
      // Packing "é" and then "abc" gives 0 to 1 and 1 to 4.
      units_ += utf16_length(bytes);
      text_.append(bytes);
      return std::pair{start, static_cast<double>(units_)};
    }
    KESTA_TRY(made, binding::payload(env_, bytes));
    KESTA_TRY(at, value(made));
    return std::pair{at, 0.0};
  }

  // Stores a list of ids, `to` first, for a message with several subscriptions. The result is
  // negative as in value(), which tells a list from a single id in the same slot.
  Expected<double> targets(redis::SubscriptionId to,
                           std::vector<redis::SubscriptionId> const& also) {
    napi_value ids = nullptr;
    KESTA_NAPI(napi_create_array_with_length(env_, also.size() + 1, &ids),
               "Failed to create an array.");
    for (std::size_t i = 0; i <= also.size(); ++i) {
      napi_value id = nullptr;
      napi_create_double(env_, static_cast<double>(i == 0 ? to : also[i - 1]), &id);
      KESTA_NAPI(napi_set_element(env_, ids, static_cast<std::uint32_t>(i), id),
                 "Failed to set an element.");
    }
    KESTA_NAPI(napi_set_element(env_, targets_, target_count_, ids), "Failed to set an element.");
    return -static_cast<double>(++target_count_);
  }

  std::string const& text_bytes() const noexcept { return text_; }
  napi_value names() const noexcept { return names_; }
  napi_value values() const noexcept { return values_; }
  napi_value targets() const noexcept { return targets_; }

 private:
  napi_env env_;
  napi_value names_ = nullptr;
  napi_value values_ = nullptr;
  napi_value targets_ = nullptr;
  std::uint32_t name_count_ = 0;
  std::uint32_t value_count_ = 0;
  std::uint32_t target_count_ = 0;
  // The views point into the blocks' bytes, so the blocks must outlive the packer and stay
  // unmoved; take() declares them first.
  std::vector<std::pair<std::string_view, std::uint32_t>> recent_;
  std::string text_;
  std::size_t units_ = 0;
};

namespace {

Expected<napi_value> float64_array(napi_env env, std::vector<double> const& numbers) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  KESTA_NAPI(napi_create_arraybuffer(env, numbers.size() * sizeof(double), &data, &buffer),
             "Failed to create an ArrayBuffer.");
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!numbers.empty()) std::memcpy(data, numbers.data(), numbers.size() * sizeof(double));
  napi_value array = nullptr;
  KESTA_NAPI(napi_create_typedarray(env, napi_float64_array, numbers.size(), buffer, 0, &array),
             "Failed to create a Float64Array.");
  return array;
}

}  // namespace

// Six numbers per entry of `block` (see take()), its texts and values in `packer`.
Checked SubscriberFeed::pack_meta(napi_env env, Packer& packer, Block const& block,
                                  std::vector<double>& meta) {
  std::string_view const bytes = block.bytes;
  std::size_t const first = meta.size();
  // Sized once per block, so the `slots` pointers below stay valid. In slot 5 the -1 left in place
  // means no pattern, as name indexes start at 0.
  meta.resize(first + block.entries.size() * 6, -1.0);
  for (std::size_t i = 0; i < block.entries.size(); ++i) {
    double* slots = &meta[first + i * 6];
    Entry const& entry = block.entries[i];
    if (entry.kind != Entry::Kind::Message) {
      // Events use 3 and 4 in the slot that holds a message's topic kind, so those numbers must
      // stay distinct from TopicKind's.
      slots[1] = entry.kind == Entry::Kind::Resubscribed ? 3 : 4;
      if (entry.why) {
        KESTA_TRY(at, packer.value(ModuleError::from_client(*entry.why).to_js(env)));
        slots[3] = at;
      }
      continue;
    }
    if (entry.also.empty()) {
      slots[0] = static_cast<double>(entry.to);
    } else {
      KESTA_TRY(at, packer.targets(entry.to, entry.also));
      slots[0] = at;
    }
    slots[1] = static_cast<double>(entry.topic);
    KESTA_TRY(channel, packer.name(bytes.substr(entry.channel, entry.pattern - entry.channel)));
    slots[2] = channel;
    KESTA_TRY(where, packer.payload(bytes.substr(entry.payload, entry.end - entry.payload)));
    slots[3] = where.first;
    slots[4] = where.second;
    if (entry.topic == redis::TopicKind::Pattern) {
      KESTA_TRY(pattern, packer.name(bytes.substr(entry.pattern, entry.payload - entry.pattern)));
      slots[5] = pattern;
    }
  }
  return Done{};
}

Expected<napi_value> SubscriberFeed::take(napi_env env) {
  bool more = false;
  std::vector<Block> const blocks = next_blocks(more);
  draining_ = more;
  // Credits the bytes before any JavaScript value is built, so reading can resume while this batch
  // is still being converted.
  taken(blocks);
  Packer packer(env);
  KESTA_TRY(started, packer.start());
  (void)started;
  std::vector<double> meta;
  for (Block const& block : blocks) {
    KESTA_TRY(packed, pack_meta(env, packer, block, meta));
    (void)packed;
  }
  std::array<napi_value, 6> parts{};
  napi_get_boolean(env, more, &parts[0]);
  // Made after the last block is packed, since each one may add to the shared text.
  KESTA_TRY(text_value, text(env, packer.text_bytes()));
  parts[1] = text_value;
  KESTA_TRY(meta_value, float64_array(env, meta));
  parts[2] = meta_value;
  // The order of the parts is what the JavaScript side reads by: more, text, meta, names, values,
  // targets.
  parts[3] = packer.names();
  parts[4] = packer.values();
  parts[5] = packer.targets();
  napi_value batch = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, parts.size(), &batch),
             "Failed to create an array.");
  for (std::uint32_t i = 0; i < parts.size(); ++i)
    KESTA_NAPI(napi_set_element(env, batch, i, parts[i]), "Failed to set an element.");
  return batch;
}

}  // namespace kesta::binding
