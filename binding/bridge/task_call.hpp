// The call whose body is a coroutine.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "binding/bridge/pending_call.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

// What a task body produces: its result form, or a module error.
template <class T>
using Task = asio::awaitable<Expected<T>>;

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

}  // namespace kesta::binding
