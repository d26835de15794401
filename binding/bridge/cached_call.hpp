// Reads the client's cache may answer (conn's `cache`). The lookup is a read
// of native memory here on the JavaScript thread: a hit resolves its Promise
// at once, with no trip to the worker pool and no wake-up of it; a miss goes
// as any call, carrying the ticket under which its reply is kept. A write
// drops its keys' entries here, before any later read of this thread.
#pragma once

#include <node_api.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "adapter/client.hpp"
#include "adapter/coerce.hpp"
#include "binding/bridge/client_call.hpp"
#include "binding/bridge/command_call.hpp"
#include "binding/bridge/pending_call.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/convert/results.hpp"
#include "binding/entry/native_objects.hpp"
#include "forms/bin.hpp"
#include "redis/cache/cache_plan.hpp"
#include "redis/cache/reply_cache.hpp"

namespace kesta::binding {

// promise_bridge.hpp's, which includes this file; hand_made_over is found
// through the call at instantiation.
template <std::size_t N>
struct KestaCall;

// A Promise already settled with `outcome`: what a hit returns.
template <class T>
Expected<napi_value> settled_at_once(napi_env env, Expected<T> outcome) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  KESTA_NAPI(napi_create_promise(env, &deferred, &promise), "");
  if (!outcome) {
    napi_reject_deferred(env, deferred, outcome.error().to_js(env));
    return promise;
  }
  Expected<napi_value> value = to_js(env, std::move(outcome).value());
  if (!value)
    napi_reject_deferred(env, deferred, value.error().to_js(env));
  else
    napi_resolve_deferred(env, deferred, *value);
  return promise;
}

// The reply of a read that missed goes into the cache under its ticket, as
// it came, once `result` shows it makes a result: a hit then never fails
// where the read did not.
template <class T>
void keep_reply(adapter::Handle const& client, redis::CacheTicket& ticket, redis::Value kept,
                Expected<T> const& result) {
  if (!ticket || !result) return;
  if (redis::ReplyCache* const cache = client->reply_cache())
    cache->keep(std::move(ticket), std::move(kept));
}

// One command built on the JavaScript thread already; with a ticket, its
// reply is kept for the next read of the same.
template <auto Coerce>
class PreparedCommandCall final : public PendingCall<coerced_t<Coerce>> {
  using T = coerced_t<Coerce>;
  using Owner = typename PendingCall<T>::Owner;

 public:
  PreparedCommandCall(adapter::Handle client, redis::Command command, redis::CacheTicket ticket)
      : client_(std::move(client)), command_(std::move(command)), ticket_(std::move(ticket)) {}

  void start(asio::any_io_executor const&, LoopSeat* seat) override {
    Owner call(this, seat);
    call.run_guarded([&] {
      adapter::submit(client_, std::move(command_), Answer{std::move(call), this});
    });
  }

 private:
  struct Answer {
    Owner call;
    PreparedCommandCall* self;
    void operator()(redis::Result<redis::Value> reply) {
      if (!reply) return call.deliver(ModuleError::from_client(reply.error()));
      if (!self->ticket_) return call.deliver(lift(Coerce(std::move(reply).value())));
      redis::Value kept = reply.value();
      Expected<T> result = lift(Coerce(std::move(reply).value()));
      keep_reply(self->client_, self->ticket_, std::move(kept), result);
      call.deliver(std::move(result));
    }
  };

  adapter::Handle client_;
  redis::Command command_;
  redis::CacheTicket ticket_;
};

// A typed method's command through the cache: answered from it, or sent
// with the ticket to fill it; a write drops its keys first.
template <auto Coerce, std::size_t N>
Expected<napi_value> start_through_cache(napi_env env, KestaCall<N>& call, redis::ReplyCache& cache,
                                         redis::Command command) {
  command.expect_reply(adapter::reply_shape_of<Coerce>());
  redis::CacheTicket ticket;
  if (std::optional<redis::CachedRead> read = redis::typed_read(cache, command)) {
    redis::ReplyCache::Looked looked = cache.look_up(std::move(read->name), read->key);
    if (looked.hit) return settled_at_once(env, lift(Coerce(std::move(*looked.hit))));
    ticket = std::move(looked.ticket);
  }
  auto made = std::make_unique<PreparedCommandCall<Coerce>>(call.native->client, std::move(command),
                                                            std::move(ticket));
  return hand_made_over(env, call, std::move(made));
}

// A command built on the JavaScript thread, through the cache when the
// client has one.
template <auto Coerce, std::size_t N>
Expected<napi_value> start_prepared(napi_env env, KestaCall<N>& call, redis::Command command) {
  if (redis::ReplyCache* const cache = call.native->client->reply_cache())
    return start_through_cache<Coerce>(env, call, *cache, std::move(command));
  command.expect_reply(adapter::reply_shape_of<Coerce>());
  auto made = std::make_unique<PreparedCommandCall<Coerce>>(call.native->client, std::move(command),
                                                            redis::CacheTicket{});
  return hand_made_over(env, call, std::move(made));
}

// For a write whose command is made on the loop (xnext's XREADGROUP): the
// key given as argument `At` loses its entries here, before the call
// starts. Anything that fails to read is left to the call itself to report.
template <std::size_t At>
void drop_key_argument(napi_env env, napi_callback_info info) {
  std::array<napi_value, At + 1> argv{};
  std::size_t argc = argv.size();
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, &argc, argv.data(), &self, nullptr) != napi_ok ||
      self == nullptr || argc <= At)
    return;
  auto native = recognise_kesta(env, self, "");
  if (!native) return;
  redis::ReplyCache* const cache = native.value()->client->reply_cache();
  if (cache == nullptr) return;
  auto key = read_bin(env, argv[At]);
  if (!key) return;
  std::string scratch;
  std::string prefixed(cache->key_prefix());
  prefixed.append(forms::bytes_of(key.value(), scratch));
  cache->invalidate(prefixed);
}

// The command `Build` makes of `args`, made here; none when it refuses or
// throws (the call then reports it on the loop, as without a cache).
template <auto Build, class Args>
std::optional<redis::Command> build_here(Args const& args) {
  try {
    Expected<redis::Command> command = as_expected(std::apply(Build, args));
    if (!command) return std::nullopt;
    return std::move(command).value();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kesta::binding
