// The call that is one command and a coercion of its reply.
#pragma once

#include <exception>
#include <tuple>
#include <utility>

#include "adapter/client.hpp"
#include "binding/bridge/client_call.hpp"
#include "binding/bridge/pending_call.hpp"
#include "redis/command.hpp"

namespace kesta::binding {

// Builds what is sent from the arguments read; what it throws (out of
// memory) rejects the call, as it would on the loop.
template <class Made, auto Build, class Args>
Expected<Made> build_guarded(Args const& args) {
  try {
    return Expected<Made>(std::apply(Build, args));
  } catch (std::exception const& error) {
    return ModuleError::task_failure(error.what());
  } catch (...) {
    return ModuleError::task_failure("Unknown failure in task");
  }
}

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
  explicit CommandCall(adapter::Handle client) : client_(std::move(client)) {}
  std::tuple<Args...>& arguments() noexcept { return args_; }

  void start(asio::any_io_executor const&, LoopSeat* seat) override {
    Owner call(this, seat);
    call.run_guarded([&] {
      // Read, not consumed: the arguments are freed with the call, on the
      // JavaScript thread that allocated them.
      Expected<redis::Command> command = as_expected(std::apply(Build, std::as_const(args_)));
      if (!command) return call.deliver(std::move(command).error());
      command.value().expect_reply(adapter::reply_shape_of<Coerce>());
      // The call keeps its count on the client until it is freed on the
      // JavaScript thread, where the count was taken: the count's cache
      // line stays with that thread.
      adapter::submit(client_, std::move(command).value(), Answer{std::move(call)});
    });
  }

 private:
  struct Answer {
    Owner call;
    void operator()(redis::Result<redis::Value> reply) {
      if (!reply) return call.deliver(ModuleError::from_client(reply.error()));
      call.deliver(lift(Coerce(std::move(reply).value())));
    }
  };

  adapter::Handle client_;
  std::tuple<Args...> args_;
};

}  // namespace kesta::binding
