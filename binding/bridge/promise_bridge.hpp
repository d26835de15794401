// How every asynchronous call starts: the wrapper checks its receiver and
// reads its arguments on the JavaScript thread, creates the Promise and
// hands the call to a loop of the worker pool; the call hands its outcome
// to the environment's delivery channel, which settles the Promise on the
// JavaScript thread.
#pragma once

#include <node_api.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/bridge/cached_call.hpp"
#include "binding/bridge/command_call.hpp"
#include "binding/bridge/delivery_channel.hpp"
#include "binding/bridge/pending_call.hpp"
#include "binding/bridge/reference.hpp"
#include "binding/bridge/task_call.hpp"
#include "binding/bridge/worker_pool.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

// A deferred that was never handed to a task is settled quietly, so the
// host can free it; nobody holds its Promise.
class UnscheduledDeferred {
 public:
  UnscheduledDeferred(napi_env env, napi_deferred deferred) : env_(env), deferred_(deferred) {}
  UnscheduledDeferred(UnscheduledDeferred const&) = delete;
  UnscheduledDeferred& operator=(UnscheduledDeferred const&) = delete;
  ~UnscheduledDeferred() {
    if (deferred_ == nullptr) return;
    napi_value undefined = nullptr;
    napi_get_undefined(env_, &undefined);
    napi_resolve_deferred(env_, deferred_, undefined);
  }
  void dismiss() noexcept { deferred_ = nullptr; }

 private:
  napi_env env_;
  napi_deferred deferred_;
};

// Creates the Promise and its completion handle, the call made by
// `make_call(channel, deferred)`, and hands it to `executor`, one of the
// worker pool's loops.
template <class MakeCall>
Expected<napi_value> hand_over(asio::any_io_executor const& executor, napi_env env,
                               MakeCall make_call, Reference caller_stack = {}) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  KESTA_NAPI(napi_create_promise(env, &deferred, &promise), "");
  UnscheduledDeferred unscheduled(env, deferred);
  KESTA_TRY(channel, delivery_channel(env));
  DeliveryChannel& road_back = *channel;
  auto call = make_call(std::move(channel), deferred);
  if (caller_stack) call->keep_caller_stack(std::move(caller_stack));
  unscheduled.dismiss();
  road_back.call_started(env);
  hand_to_loop(executor, call.release());
  return promise;
}

// Spawns the task `body` on `executor`; a `blocking` task takes no seat on
// its loop (see LoopJob).
template <class T, class... Args>
Expected<napi_value> schedule_marked(asio::any_io_executor const& executor, napi_env env,
                                     bool blocking, Reference receiver, Reference caller_stack,
                                     Task<T> (*body)(Args...), std::type_identity_t<Args>... args) {
  return hand_over(
      executor, env,
      [&](std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred) {
        auto call = std::make_unique<TaskCall<T, Args...>>(
            std::move(channel), deferred, std::move(receiver), body, std::move(args)...);
        if (blocking) call->mark_blocking();
        return call;
      },
      std::move(caller_stack));
}

template <class T, class... Args>
Expected<napi_value> schedule_on(asio::any_io_executor const& executor, napi_env env,
                                 Reference receiver, Task<T> (*body)(Args...),
                                 std::type_identity_t<Args>... args) {
  return schedule_marked(executor, env, false, std::move(receiver), Reference{}, body,
                         std::move(args)...);
}

template <class T, class... Args>
Expected<napi_value> schedule(napi_env env, Reference receiver, Task<T> (*body)(Args...),
                              std::type_identity_t<Args>... args) {
  asio::any_io_executor const loop = worker_pool();
  return schedule_on(loop, env, std::move(receiver), body, std::move(args)...);
}

// Step 2 and 3 of every wrapper: the receiver (or conn's server) is kept
// alive by a strong reference until the call settles.
Expected<Reference> hold_receiver(napi_env env, napi_value receiver);

template <auto Reader>
using reader_value_t =
    typename expected_value<std::invoke_result_t<decltype(Reader), napi_env, napi_value>>::type;

// Converts argv[0..] with each reader in order into `slots`; the first
// failure wins.
template <auto... Readers, class Slots>
Checked read_arguments_into(napi_env env, napi_value const* argv, Slots& slots) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->Checked {
    std::optional<ModuleError> failure;
    (
        [&] {
          if (failure) return;
          auto value = Readers(env, argv[I]);
          if (value)
            std::get<I>(slots) = std::move(value).value();
          else
            failure.emplace(std::move(value).error());
        }(),
        ...);
    if (failure) return std::move(*failure);
    return Done{};
  }
  (std::index_sequence_for<decltype(Readers)...>{});
}

// Converts argv[0..] with each reader in order; the first failure wins.
template <auto... Readers>
struct ArgumentReader {
  using Values = std::tuple<reader_value_t<Readers>...>;

  static Expected<Values> read(napi_env env, napi_value const* argv) {
    Values values;
    KESTA_TRY(read, read_arguments_into<Readers...>(env, argv, values));
    (void)read;
    return values;
  }
};

inline constexpr char const* kKestaUnwrapFailure =
    "Failed to unwrap exclusive reference of `Kesta` type from napi value";

// Steps 1 to 4 for a Kesta method: the arguments, the client behind `this`
// and the hold on `this` (a count on the object's own reference).
template <std::size_t N>
struct KestaCall {
  std::array<napi_value, (N == 0 ? 1 : N)> argv{};
  Reference receiver;
  KestaNative* native = nullptr;
  Reference caller_stack;  // with callStack only
};

// The caller's stack when the client has conn's callStack; else nothing.
inline Expected<Reference> record_caller_stack(napi_env env, KestaNative const& native) {
  if (!native.call_stack) return Reference{};
  return capture_caller_stack(env);
}

template <std::size_t N>
Expected<KestaCall<N>> begin_kesta_call(napi_env env, napi_callback_info info) {
  KestaCall<N> call;
  std::size_t argc = N;
  napi_value self = nullptr;
  KESTA_NAPI(
      napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : call.argv.data(), &self, nullptr),
      "Failed to initialize napi function call.");
  if (self == nullptr) return ModuleError(napi_invalid_arg, "referenced ptr is null");
  KESTA_TRY(native, recognise_kesta(env, self, kKestaUnwrapFailure));
  if (native->self != nullptr) {
    KESTA_TRY(counted, Reference::count_on(env, native->self, "failed to create napi ref"));
    call.receiver = std::move(counted);
  } else {
    KESTA_TRY(receiver, hold_receiver(env, self));
    call.receiver = std::move(receiver);
  }
  call.native = native;
  KESTA_TRY(stack, record_caller_stack(env, *native));
  call.caller_stack = std::move(stack);
  return call;
}

// No call of the method blocks.
inline constexpr std::nullptr_t kNeverBlocks = nullptr;

// `Blocks`, when not kNeverBlocks, says from the arguments read whether
// this call may block without limit.
template <auto Body, auto Blocks, auto... Readers>
Expected<napi_value> start_kesta_call(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  KESTA_TRY(args, ArgumentReader<Readers...>::read(env, call.argv.data()));
  return std::apply(
      [&](auto&&... values) {
        bool blocking = false;
        if constexpr (!std::is_null_pointer_v<decltype(Blocks)>) blocking = Blocks(values...);
        // On the client's own loop: its replies complete there, without a hop.
        return schedule_marked(call.native->client->executor(), env, blocking,
                               std::move(call.receiver), std::move(call.caller_stack), Body,
                               call.native->client, std::move(values)...);
      },
      std::move(args));
}

// Hands `made`, a call whose arguments are read, to the client's loop.
template <class Made, std::size_t N>
Expected<napi_value> hand_made_over(napi_env env, KestaCall<N>& call, std::unique_ptr<Made> made) {
  return hand_over(
      call.native->client->executor(), env,
      [&](std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred) {
        made->attach(std::move(channel), deferred, std::move(call.receiver));
        return std::move(made);
      },
      std::move(call.caller_stack));
}

// Reads the arguments and builds from them, here on the JavaScript thread,
// the bytes the call sends (`Build` gives a `Built`), freeing the arguments
// on this thread. The `Call` holding the bytes goes to the client's loop.
template <class Call, class Built, auto Build, auto... Readers>
Expected<napi_value> start_built_call(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  std::tuple<reader_value_t<Readers>...> args;
  KESTA_TRY(read, read_arguments_into<Readers...>(env, call.argv.data(), args));
  (void)read;
  Expected<Built> built = build_guarded<Built, Build>(args);
  if constexpr (std::is_same_v<Built, redis::EncodedBatch>) {
    redis::ReplyCache* const cache = call.native->client->reply_cache();
    if (cache && built) redis::batch_written(*cache, *built);
  }
  auto made = std::make_unique<Call>(call.native->client, std::move(built));
  return hand_made_over(env, call, std::move(made));
}

template <auto Build, auto Coerce, auto... Readers>
Expected<napi_value> start_kesta_command(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  using Made = CommandCall<Build, Coerce, reader_value_t<Readers>...>;
  // With a cache the command is made here, where the cache is looked up: a
  // hit makes no call at all.
  if (redis::ReplyCache* const cache = call.native->client->reply_cache()) {
    std::tuple<reader_value_t<Readers>...> args;
    KESTA_TRY(read, read_arguments_into<Readers...>(env, call.argv.data(), args));
    (void)read;
    if (auto command = build_here<Build>(args))
      return start_through_cache<Coerce>(env, call, *cache, std::move(*command));
    auto made = std::make_unique<Made>(call.native->client);
    made->arguments() = std::move(args);
    return hand_made_over(env, call, std::move(made));
  }
  auto made = std::make_unique<Made>(call.native->client);
  KESTA_TRY(read, read_arguments_into<Readers...>(env, call.argv.data(), made->arguments()));
  (void)read;
  return hand_made_over(env, call, std::move(made));
}

// The Node-API callback of a Kesta method: `Body` is the task, `Readers`
// read its arguments after the client, one per parameter.
template <auto Body, auto... Readers>
napi_value kesta_method(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_call<Body, kNeverBlocks, Readers...>>(env, info);
}

// The same for a method some of whose calls block without limit, as `Blocks`
// tells from their arguments: those take no seat on the client's loop.
template <auto Body, auto Blocks, auto... Readers>
napi_value kesta_blocking_method(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_call<Body, Blocks, Readers...>>(env, info);
}

// The Node-API callback of a Kesta method that is one command: `Build`
// makes the command from the arguments `Readers` read, and `Coerce` turns
// its reply into the result.
template <auto Build, auto Coerce, auto... Readers>
napi_value kesta_command(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_command<Build, Coerce, Readers...>>(env, info);
}

}  // namespace kesta::binding
