// How every asynchronous call runs: the wrapper checks its receiver and
// arguments on the JavaScript thread, creates the Promise and spawns the
// task on the worker pool; the task hands its outcome to the environment's
// delivery channel, which settles the Promise on the JavaScript thread.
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

#include "binding/client_call.hpp"
#include "binding/delivery_channel.hpp"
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

// One call from the wrapper to its settlement: made on the JavaScript
// thread, started on a pool loop, and back on the JavaScript thread to be
// settled and freed, so its memory never changes hands for good. How it
// runs on the loop is up to the kind of call.
template <class T>
class PendingCall : public Delivery, public LoopJob {
 public:
  void settle(napi_env env) override {
    if (environment_closing()) {
      // The environment is going away: settle nothing, touch no JavaScript.
      abandon();
      return;
    }
    receiver_.release_or_fault();
    Expected<T>& outcome = *outcome_;
    if (!outcome) {
      napi_reject_deferred(env, deferred_, outcome.error().to_js(env));
      return;
    }
    Expected<napi_value> value = to_js(env, std::move(outcome).value());
    if (!value) {
      napi_reject_deferred(env, deferred_, value.error().to_js(env));
      return;
    }
    napi_status const status = napi_resolve_deferred(env, deferred_, *value);
    if (status != napi_ok)
      napi_reject_deferred(env, deferred_,
                           ModuleError(status, "Resolve deferred value failed").to_js(env));
  }

  // The host freed the deferred and the reference with its environment.
  void abandon() noexcept override { receiver_.abandon(); }

 protected:
  PendingCall(std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred, Reference receiver)
      : channel_(std::move(channel)), deferred_(deferred), receiver_(std::move(receiver)) {}
  // Made before its Promise: attach() follows once the arguments are read.
  PendingCall() = default;

 public:
  void attach(std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred,
              Reference receiver) {
    channel_ = std::move(channel);
    deferred_ = deferred;
    receiver_ = std::move(receiver);
  }

 protected:
  // Hands the call to its channel exactly once, even when its work is
  // dropped unfinished (its loop went away): such a call settles nothing,
  // but must not keep the event loop alive for ever.
  class Owner {
   public:
    Owner(PendingCall* call, LoopSeat* seat) : call_(call) { call->seat_ = seat; }
    Owner(Owner&& other) noexcept : call_(std::move(other.call_)) {}
    Owner(Owner const&) = delete;
    Owner& operator=(Owner const&) = delete;
    Owner& operator=(Owner&&) = delete;
    ~Owner() {
      if (call_) deliver(ModuleError::task_failure("Task dropped before it finished"));
    }
    PendingCall& operator*() const noexcept { return *call_; }
    void deliver(Expected<T> outcome) {
      if (!call_) return;
      std::unique_ptr<PendingCall> call = std::move(call_);
      call->outcome_.emplace(std::move(outcome));
      LoopSeat* const seat = call->seat_;
      // The call keeps its count on the channel, so the count is taken and
      // dropped on the JavaScript thread, never bounced between threads. The
      // channel outlives the push: the environment owns it too, and after
      // the environment is gone push() touches nothing once it drops the call.
      DeliveryChannel& channel = *call->channel_;
      channel.push(std::move(call));  // from here on the call is the JavaScript thread's
      if (seat != nullptr) seat->job_finished();
    }

   private:
    std::unique_ptr<PendingCall> call_;
  };

 private:
  std::shared_ptr<DeliveryChannel> channel_;
  LoopSeat* seat_ = nullptr;
  napi_deferred deferred_ = nullptr;
  Reference receiver_;
  std::optional<Expected<T>> outcome_;
};

// A call whose body is a coroutine: for the methods that await more than
// one thing.
template <class T, class... Args>
class TaskCall final : public PendingCall<T> {
  using Owner = typename PendingCall<T>::Owner;

 public:
  TaskCall(std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred, Reference receiver,
           Task<T> (*body)(Args...), Args... args)
      : PendingCall<T>(std::move(channel), deferred, std::move(receiver)),
        body_(body),
        args_(std::move(args)...) {}

  void start(asio::any_io_executor const& loop, LoopSeat* seat) override {
    asio::co_spawn(loop, perform(Owner(this, seat)), asio::detached);
  }

 private:
  static asio::awaitable<void> perform(Owner call) {
    auto& self = static_cast<TaskCall&>(*call);
    std::optional<Expected<T>> outcome;
    try {
      // A named local, not a temporary in the co_await operand (GCC 12).
      Task<T> task = std::apply(self.body_, std::move(self.args_));
      outcome.emplace(co_await std::move(task));
    } catch (std::exception const& error) {
      outcome.emplace(ModuleError::task_failure(error.what()));
    } catch (...) {
      outcome.emplace(ModuleError::task_failure("Unknown failure in task"));
    }
    call.deliver(std::move(*outcome));
  }

  Task<T> (*body_)(Args...);
  std::tuple<Args...> args_;
};

template <class T>
struct expected_value;
template <class T>
struct expected_value<Expected<T>> {
  using type = T;
};

// What a one-command body builds: the command, or a refusal.
inline Expected<redis::Command> as_expected(redis::Command command) { return command; }
inline Expected<redis::Command> as_expected(Expected<redis::Command> command) { return command; }

// The result type of a one-command call whose reply goes through `Coerce`.
template <auto Coerce>
using coerced_t =
    typename expected_value<decltype(lift(Coerce(std::declval<redis::Value&&>())))>::type;

// A call that is one command and a coercion of its reply: most methods.
// It runs as two plain callbacks on the client's loop, with no coroutine
// frame to allocate, and nothing between the reply and the channel.
template <auto Build, auto Coerce, class... Args>
class CommandCall final : public PendingCall<coerced_t<Coerce>> {
  using T = coerced_t<Coerce>;
  using Owner = typename PendingCall<T>::Owner;

 public:
  // The arguments are read straight into the call, each moved once.
  explicit CommandCall(client::Handle client) : client_(std::move(client)) {}
  std::tuple<Args...>& arguments() noexcept { return args_; }

  void start(asio::any_io_executor const&, LoopSeat* seat) override {
    Owner call(this, seat);
    try {
      // Read, not consumed: the arguments are freed with the call, on the
      // JavaScript thread that allocated them.
      Expected<redis::Command> command = as_expected(std::apply(Build, std::as_const(args_)));
      if (!command) return call.deliver(std::move(command).error());
      client::Handle const client = std::move(client_);
      client::submit(client, std::move(command).value(), Answer{std::move(call)});
    } catch (std::exception const& error) {
      call.deliver(ModuleError::task_failure(error.what()));
    } catch (...) {
      call.deliver(ModuleError::task_failure("Unknown failure in task"));
    }
  }

 private:
  struct Answer {
    Owner call;
    void operator()(redis::Result<redis::Value> reply) {
      if (!reply) return call.deliver(ModuleError::from_client(reply.error()));
      call.deliver(lift(Coerce(std::move(reply).value())));
    }
  };

  client::Handle client_;
  std::tuple<Args...> args_;
};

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
                               MakeCall make_call) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  KESTA_NAPI(napi_create_promise(env, &deferred, &promise), "");
  UnscheduledDeferred unscheduled(env, deferred);
  KESTA_TRY(channel, delivery_channel(env));
  DeliveryChannel& road_back = *channel;
  auto call = make_call(std::move(channel), deferred);
  unscheduled.dismiss();
  road_back.call_started(env);
  hand_to_loop(executor, call.release());
  return promise;
}

// Spawns the task `body` on `executor`.
template <class T, class... Args>
Expected<napi_value> schedule_on(asio::any_io_executor const& executor, napi_env env,
                                 Reference receiver, Task<T> (*body)(Args...),
                                 std::type_identity_t<Args>... args) {
  return hand_over(
      executor, env, [&](std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred) {
        return std::make_unique<TaskCall<T, Args...>>(
            std::move(channel), deferred, std::move(receiver), body, std::move(args)...);
      });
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
    return Unit{};
  }
  (std::index_sequence_for<decltype(Readers)...>{});
}

inline constexpr char const* kKestaUnwrapFailure =
    "Failed to unwrap exclusive reference of `Kesta` type from napi value";

// Steps 1 to 4 for a Kesta method: the arguments, the client behind `this`
// and the hold on `this` (a count on the object's own reference).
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

template <auto Build, auto Coerce, auto... Readers>
Expected<napi_value> start_kesta_command(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_kesta_call<sizeof...(Readers)>(env, info));
  using Made = CommandCall<Build, Coerce, reader_value_t<Readers>...>;
  auto made = std::make_unique<Made>(call.native->client);
  KESTA_TRY(read, read_arguments_into<Readers...>(env, call.argv.data(), made->arguments()));
  (void)read;
  return hand_over(call.native->client->executor(), env,
                   [&](std::shared_ptr<DeliveryChannel> channel, napi_deferred deferred) {
                     made->attach(std::move(channel), deferred, std::move(call.receiver));
                     return std::move(made);
                   });
}

template <Expected<napi_value> (*Start)(napi_env, napi_callback_info)>
napi_value throw_or_return(napi_env env, napi_callback_info info) {
  Expected<napi_value> promise = Start(env, info);
  if (!promise) {
    promise.error().throw_into(env);
    return nullptr;
  }
  return *promise;
}

// The Node-API callback of a Kesta method: `Body` is the task, `Readers`
// read its arguments after the client, one per parameter.
template <auto Body, auto... Readers>
napi_value kesta_method(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_call<Body, Readers...>>(env, info);
}

// The Node-API callback of a Kesta method that is one command: `Build`
// makes the command from the arguments `Readers` read, and `Coerce` turns
// its reply into the result.
template <auto Build, auto Coerce, auto... Readers>
napi_value kesta_command(napi_env env, napi_callback_info info) {
  return throw_or_return<&start_kesta_command<Build, Coerce, Readers...>>(env, info);
}

}  // namespace kesta::binding
