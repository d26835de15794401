// The native side of subscribe() in kesta/extra: a client's feed of
// messages, and the changes of what its subscriptions hold. The
// Subscription objects themselves are JavaScript (pubsub.js).
#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "adapter/client.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/bridge/subscriber_feed.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;
using binding::SubscriberFeed;
using binding::Task;

constexpr char const* kNotKesta = "The first argument must be a Kesta object made by conn().";
// Marks the externals made by open_feed. Another addon's external would carry an unrelated
// pointer, so read_feed compares this tag before it casts anything. Both sides must use the same
// value.
constexpr napi_type_tag kFeedTag = {0x6b657374615f7375ULL, 0x6273637269626572ULL};

// Reads exactly N arguments: extra ones are dropped, missing ones become undefined. With N = 3 and
// one argument passed, slots 1 and 2 are filled, so callers can index every slot without looking
// at a count.
template <std::size_t N>
Expected<std::array<napi_value, N>> arguments(napi_env env, napi_callback_info info) {
  std::array<napi_value, N> argv{};
  std::size_t argc = N;
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
             "Failed to initialize napi function call.");
  for (std::size_t i = argc; i < N; ++i) napi_get_undefined(env, &argv[i]);
  return argv;
}

// Finalizer of the external, which owns a heap-allocated shared_ptr. The feed is released
// explicitly first, because dropping this one shared_ptr would not end a feed that something else
// still holds. After subscriberRelease this is a second release() on the same feed, so release()
// has to tolerate being repeated.
void free_feed(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<SubscriberFeed>> owned(
      static_cast<std::shared_ptr<SubscriberFeed>*>(data));
  (*owned)->release();
}

// Returns a borrowed pointer, not a share: it is good only while the external lives, which the
// running call's argument ensures. Don't keep it beyond the call.
Expected<SubscriberFeed*> read_feed(napi_env env, napi_value value) {
  bool tagged = false;
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  // Only an external is asked for its tag. For every other type, and when a query fails, `tagged`
  // stays false and the value is refused below.
  if (type == napi_external) napi_check_object_type_tag(env, value, &kFeedTag, &tagged);
  if (!tagged) return ModuleError(napi_invalid_arg, "Not a subscriber feed.");
  void* data = nullptr;
  KESTA_NAPI(napi_get_value_external(env, value, &data), "Not a subscriber feed.");
  return static_cast<std::shared_ptr<SubscriberFeed>*>(data)->get();
}

// subscriberOpen(client, wake) -> the client's feed
Expected<napi_value> open_feed(napi_env env, napi_callback_info info) {
  KESTA_TRY(argv, (arguments<2>(env, info)));
  KESTA_TRY(native, binding::recognise_kesta(env, argv[0], kNotKesta));
  std::shared_ptr<redis::Subscriber> subscriber = native->client->subscriber();
  // With no subscriber to feed from, the caller gets a client error, not an argument error, since
  // the Kesta object itself was recognised.
  if (!subscriber)
    return ModuleError::from_client(
        redis::Error{redis::ErrorKind::Unknown, std::string(redis::details::kRouterGone)});
  KESTA_TRY(feed, SubscriberFeed::open(env, argv[1], std::move(subscriber)));
  // An external carries a single void*, so the shared_ptr itself is put on the heap. Until the
  // external exists, `owned` frees it on an early return.
  auto owned = std::make_unique<std::shared_ptr<SubscriberFeed>>(std::move(feed));
  napi_value external = nullptr;
  KESTA_NAPI(napi_create_external(env, owned.get(), free_feed, nullptr, &external),
             "Failed to create an external.");
  SubscriberFeed& made = **owned;
  // From here the finalizer owns the pointer. This must come after the external was created and
  // before tagging: if tagging fails and returns, free_feed still deletes it, and `owned` must not
  // delete it too.
  owned.release();
  KESTA_NAPI(napi_type_tag_object(env, external, &kFeedTag), "Failed to tag the feed.");
  (void)made;
  return external;
}

// subscriberTake(feed) -> [more, entries...]
Expected<napi_value> take(napi_env env, napi_callback_info info) {
  KESTA_TRY(argv, (arguments<1>(env, info)));
  KESTA_TRY(feed, read_feed(env, argv[0]));
  return feed->take(env);
}

// subscriberHold(feed, alive, maxPending?) -> undefined: whether the feed
// keeps the event loop alive, and a subscription's bound on what waits.
Expected<napi_value> hold(napi_env env, napi_callback_info info) {
  KESTA_TRY(argv, (arguments<3>(env, info)));
  KESTA_TRY(feed, read_feed(env, argv[0]));
  napi_valuetype type = napi_undefined;
  napi_typeof(env, argv[2], &type);
  // maxPending is optional: undefined is not a number and leaves the bound as it was. The bound is
  // applied before keep_loop_alive, so it stands even if that call fails.
  if (type == napi_number) {
    double bytes = 0;
    napi_get_value_double(env, argv[2], &bytes);
    // The comparison drops NaN, zero, negatives and fractions below 1. The cap keeps the cast
    // defined for huge values: Infinity becomes 2^52, while 1024.9 becomes 1024.
    if (bytes >= 1) feed->raise_max_pending(static_cast<std::size_t>(std::min(bytes, 0x1p52)));
  }
  // A value that is not a boolean leaves this false, so such a call lets the event loop end.
  bool alive = false;
  napi_get_value_bool(env, argv[1], &alive);
  KESTA_TRY(held, feed->keep_loop_alive(env, alive));
  (void)held;
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// subscriberRelease(feed) -> undefined: its last subscription is gone (or
// the client quit). The wake-up function holds the JavaScript state and so
// the client: it goes now, not with the feed's external, which it keeps.
Expected<napi_value> release(napi_env env, napi_callback_info info) {
  KESTA_TRY(argv, (arguments<1>(env, info)));
  KESTA_TRY(feed, read_feed(env, argv[0]));
  // The external stays valid and still passes read_feed afterwards; its finalizer frees the memory
  // later.
  feed->release();
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// Names as strings (UTF-8) or bytes.
Expected<redis::Topics> read_names(napi_env env, napi_value list, redis::TopicKind kind,
                                   redis::Topics topics) {
  bool is_array = false;
  napi_is_array(env, list, &is_array);
  // Anything but an array counts as no names, so a caller may pass undefined for a kind it doesn't
  // use. Names gathered earlier are handed back unchanged.
  if (!is_array) return topics;
  std::uint32_t length = 0;
  napi_get_array_length(env, list, &length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    KESTA_NAPI(napi_get_element(env, list, i, &element), "Failed to read a name.");
    // Bytes are tried first, so a binary name is taken as it is and never goes through text
    // conversion.
    if (auto bytes = binding::uint8_array_bytes(env, element)) {
      topics.push_back({kind, std::move(*bytes)});
      continue;
    }
    KESTA_TRY(name, binding::read_text(env, element));
    topics.push_back({kind, std::move(name)});
  }
  return topics;
}

// The parameters are taken by value because the coroutine can outlive the call that started it;
// references into start_change would dangle at the first suspension.
Task<redis::Done> change(adapter::Handle client, bool add, std::uint64_t id, redis::Topics topics) {
  redis::Status outcome =
      co_await adapter::change_subscription(std::move(client), add, id, std::move(topics));
  if (!outcome) co_return ModuleError::from_client(outcome.error());
  co_return redis::Done{};
}

// subscriberChange(client, add, id, channels, patterns, shardChannels)
//   -> Promise<undefined>, once the server confirmed
Expected<napi_value> start_change(napi_env env, napi_callback_info info) {
  KESTA_TRY(argv, (arguments<6>(env, info)));
  KESTA_TRY(native, binding::recognise_kesta(env, argv[0], kNotKesta));
  bool add = false;
  napi_get_value_bool(env, argv[1], &add);
  // The id arrives as a double and is cast to 64 bits below, so it is exact only up to 2^53.
  double id = 0;
  KESTA_NAPI(napi_get_value_double(env, argv[2], &id), "A subscription id must be a number.");
  redis::Topics topics;
  // One list is threaded through three reads, each appending its own kind. Channels ["a"],
  // patterns ["p*"] and no shard channels give {Channel, a}, {Pattern, p*}.
  KESTA_TRY(channels, read_names(env, argv[3], redis::TopicKind::Channel, std::move(topics)));
  KESTA_TRY(patterns, read_names(env, argv[4], redis::TopicKind::Pattern, std::move(channels)));
  KESTA_TRY(all, read_names(env, argv[5], redis::TopicKind::Shard, std::move(patterns)));
  KESTA_TRY(receiver, binding::hold_receiver(env, argv[0]));
  KESTA_TRY(caller_stack, binding::record_caller_stack(env, *native));
  // All JavaScript values have been read by now, as the coroutine receives only native data.
  // Failures above are returned from this function; a failed change is reported by the coroutine's
  // own result.
  return binding::schedule_marked(native->client->executor(), env, false, std::move(receiver),
                                  std::move(caller_stack), &change, native->client, add,
                                  static_cast<std::uint64_t>(id), std::move(all));
}

}  // namespace

KESTA_EXPORT(ExtraFunction, subscriberOpen, &binding::throw_or_return<&open_feed>);
KESTA_EXPORT(ExtraFunction, subscriberTake, &binding::throw_or_return<&take>);
KESTA_EXPORT(ExtraFunction, subscriberHold, &binding::throw_or_return<&hold>);
KESTA_EXPORT(ExtraFunction, subscriberRelease, &binding::throw_or_return<&release>);
KESTA_EXPORT(ExtraFunction, subscriberChange, &binding::throw_or_return<&start_change>);

}  // namespace kesta::surface
