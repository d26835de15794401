// How every asynchronous call runs: the wrapper checks its receiver and
// arguments on the JavaScript thread, creates the Promise and a thread-safe
// function for it, and spawns the task on the worker pool; the task hands
// its outcome back, and the delivery callback settles the Promise.
#pragma once

#include <node_api.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/env_state.hpp"
#include "binding/module_error.hpp"
#include "binding/native_objects.hpp"
#include "binding/reference.hpp"
#include "binding/results.hpp"
#include "binding/worker_pool.hpp"

namespace kesta::binding {

// What a task body produces: its result form, or a module error.
template <class T>
using Task = asio::awaitable<Expected<T>>;

template <class T>
struct Payload {
  Reference receiver;  // keeps the receiver alive until the Promise settles
  Expected<T> outcome;
};

// Runs on the JavaScript thread for each delivered payload.
template <class T>
void deliver(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Payload<T>> payload(static_cast<Payload<T>*>(data));
  if (payload == nullptr) return;
  if (env == nullptr || environment_closing()) {
    // The environment is going away: settle nothing, touch no JavaScript.
    payload->receiver.abandon();
    return;
  }
  auto const deferred = static_cast<napi_deferred>(context);
  payload->receiver.release_or_fault();
  if (!payload->outcome) {
    napi_reject_deferred(env, deferred, payload->outcome.error().to_js(env));
    return;
  }
  Expected<napi_value> value = to_js(env, std::move(payload->outcome).value());
  if (!value) {
    napi_reject_deferred(env, deferred, value.error().to_js(env));
    return;
  }
  napi_status const status = napi_resolve_deferred(env, deferred, *value);
  if (status != napi_ok)
    napi_reject_deferred(env, deferred,
                         ModuleError(status, "Resolve deferred value failed").to_js(env));
}

// The task's end of one call: hands over exactly one payload, then lets go
// of the thread-safe function so it no longer keeps the loop alive. Nothing
// is called once the environment is gone.
template <class T>
class Completion {
 public:
  Completion(napi_threadsafe_function function, std::shared_ptr<EnvLiveness> liveness)
      : function_(function), liveness_(std::move(liveness)) {}
  Completion(Completion&& other) noexcept
      : function_(std::exchange(other.function_, nullptr)), liveness_(std::move(other.liveness_)) {}
  Completion& operator=(Completion&&) = delete;
  Completion(Completion const&) = delete;
  ~Completion() {
    if (function_ == nullptr) return;
    std::lock_guard lock(liveness_->mutex);
    if (liveness_->alive) napi_release_threadsafe_function(function_, napi_tsfn_release);
  }

  void deliver(Reference receiver, Expected<T> outcome) {
    auto payload =
        std::make_unique<Payload<T>>(Payload<T>{std::move(receiver), std::move(outcome)});
    std::lock_guard lock(liveness_->mutex);
    napi_threadsafe_function const function = std::exchange(function_, nullptr);
    if (!liveness_->alive) {
      payload->receiver.abandon();  // the host freed it with its environment
      return;
    }
    // The queue is unbounded, so blocking mode never waits.
    if (napi_call_threadsafe_function(function, payload.get(), napi_tsfn_blocking) == napi_ok)
      payload.release();
    else
      payload->receiver.abandon();  // closing: the environment is going away
    napi_release_threadsafe_function(function, napi_tsfn_release);
  }

 private:
  napi_threadsafe_function function_;
  std::shared_ptr<EnvLiveness> liveness_;
};

template <class T, class... Args>
asio::awaitable<void> task_frame(Completion<T> completion, Reference receiver,
                                 Task<T> (*body)(Args...), Args... args) {
  std::optional<Expected<T>> outcome;
  try {
    outcome.emplace(co_await body(std::move(args)...));
  } catch (std::exception const& error) {
    outcome.emplace(ModuleError::task_failure(error.what()));
  } catch (...) {
    outcome.emplace(ModuleError::task_failure("Unknown failure in task"));
  }
  completion.deliver(std::move(receiver), std::move(*outcome));
}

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

// Creates the Promise and its completion handle, and spawns the task on
// `executor`, one of the worker pool's loops.
template <class T, class... Args>
Expected<napi_value> schedule_on(asio::any_io_executor executor, napi_env env, Reference receiver,
                                 Task<T> (*body)(Args...), std::type_identity_t<Args>... args) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  KESTA_NAPI(napi_create_promise(env, &deferred, &promise), "");
  UnscheduledDeferred unscheduled(env, deferred);
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name),
             "Create async resource name in JsDeferred failed");
  napi_threadsafe_function function = nullptr;
  KESTA_NAPI(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr,
                                             deferred, deliver<T>, &function),
             "Create threadsafe function in JsDeferred failed");
  unscheduled.dismiss();
  asio::co_spawn(std::move(executor),
                 task_frame<T, Args...>(Completion<T>(function, env_liveness()),
                                        std::move(receiver), body, std::move(args)...),
                 asio::detached);
  return promise;
}

template <class T, class... Args>
Expected<napi_value> schedule(napi_env env, Reference receiver, Task<T> (*body)(Args...),
                              std::type_identity_t<Args>... args) {
  return schedule_on(worker_pool(), env, std::move(receiver), body, std::move(args)...);
}

// Step 2 and 3 of every wrapper: the receiver (or conn's server) is kept
// alive by a strong reference until the call settles.
Expected<Reference> hold_receiver(napi_env env, napi_value receiver);

template <class T>
struct expected_value;
template <class T>
struct expected_value<Expected<T>> {
  using type = T;
};

template <auto Reader>
using reader_value_t =
    typename expected_value<std::invoke_result_t<decltype(Reader), napi_env, napi_value>>::type;

// Converts argv[0..] with each reader in order; the first failure wins.
template <auto... Readers>
struct ArgumentReader {
  using Values = std::tuple<reader_value_t<Readers>...>;

  static Expected<Values> read(napi_env env, napi_value const* argv) {
    return read_in_order(env, argv, std::index_sequence_for<decltype(Readers)...>{});
  }

 private:
  template <std::size_t... I>
  static Expected<Values> read_in_order([[maybe_unused]] napi_env env,
                                        [[maybe_unused]] napi_value const* argv,
                                        std::index_sequence<I...>) {
    std::optional<ModuleError> failure;
    std::tuple<std::optional<reader_value_t<Readers>>...> slots;
    (
        [&] {
          if (failure) return;
          auto value = Readers(env, argv[I]);
          if (value)
            std::get<I>(slots).emplace(std::move(value).value());
          else
            failure.emplace(std::move(value).error());
        }(),
        ...);
    if (failure) return std::move(*failure);
    return Values{std::move(*std::get<I>(slots))...};
  }
};

inline constexpr char const* kKestaUnwrapFailure =
    "Failed to unwrap exclusive reference of `Kesta` type from napi value";

// Steps 1 to 4 for a Kesta method: the arguments, the receiver reference
// and the client behind `this`.
template <std::size_t N>
struct KestaCall {
  std::array<napi_value, (N == 0 ? 1 : N)> argv{};
  Reference receiver;
  KestaNative* native = nullptr;
};

template <std::size_t N>
Expected<KestaCall<N>> begin_kesta_call(napi_env env, napi_callback_info info) {
  KestaCall<N> call;
  std::size_t argc = N;
  napi_value self = nullptr;
  KESTA_NAPI(
      napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : call.argv.data(), &self, nullptr),
      "Failed to initialize napi function call.");
  KESTA_TRY(receiver, hold_receiver(env, self));
  KESTA_TRY(native, unwrap_native<KestaNative>(env, self, kKestaUnwrapFailure));
  call.receiver = std::move(receiver);
  call.native = native;
  return call;
}

template <auto Body, auto... Readers>
Expected<napi_value> start_kesta_call(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  KESTA_TRY(args, ArgumentReader<Readers...>::read(env, call.argv.data()));
  return std::apply(
      [&](auto&&... values) {
        // On the client's own loop: its replies complete there, without a hop.
        return schedule_on(call.native->client->executor(), env, std::move(call.receiver), Body,
                           call.native->client, std::move(values)...);
      },
      std::move(args));
}

// The Node-API callback of a Kesta method: `Body` is the task, `Readers`
// read its arguments after the client, one per parameter.
template <auto Body, auto... Readers>
napi_value kesta_method(napi_env env, napi_callback_info info) {
  Expected<napi_value> promise = start_kesta_call<Body, Readers...>(env, info);
  if (!promise) {
    promise.error().throw_into(env);
    return nullptr;
  }
  return *promise;
}

}  // namespace kesta::binding
