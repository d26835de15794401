// What every call is, whatever runs it on the loop: made on the JavaScript
// thread, handed to the delivery channel once, settled or abandoned there.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "binding/bridge/caller_stack.hpp"
#include "binding/bridge/delivery_channel.hpp"
#include "binding/bridge/reference.hpp"
#include "binding/bridge/worker_pool.hpp"
#include "binding/convert/results.hpp"
#include "binding/entry/env_state.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/recycled_blocks.hpp"

namespace kesta::binding {

// One call from the wrapper to its settlement: made on the JavaScript
// thread, started on a pool loop, and back on the JavaScript thread to be
// settled and freed, so its memory never changes hands for good. How it
// runs on the loop is up to the kind of call.
template <class T>
class PendingCall : public Delivery, public LoopJob {
 public:
  // Made and freed by the hundred on the JavaScript thread: the thread's
  // own cache of blocks serves them.
  static void* operator new(std::size_t size) { return redis::take_block(size); }
  static void operator delete(void* block, std::size_t size) noexcept {
    redis::give_block(block, size);
  }

  void settle(napi_env env) override {
    if (environment_closing()) {
      // The environment is going away: settle nothing, touch no JavaScript.
      abandon();
      return;
    }
    receiver_.release_or_fault();
    Expected<T>& outcome = *outcome_;
    if (!outcome) {
      reject(env, outcome.error().to_js(env));
      return;
    }
    Expected<napi_value> value = to_js(env, std::move(outcome).value());
    if (!value) {
      reject(env, value.error().to_js(env));
      return;
    }
    napi_status const status = napi_resolve_deferred(env, deferred_, *value);
    if (status != napi_ok)
      napi_reject_deferred(env, deferred_,
                           ModuleError(status, "Resolve deferred value failed").to_js(env));
  }

  // The host freed the deferred and the reference with its environment.
  void abandon() noexcept override {
    receiver_.abandon();
    caller_stack_.abandon();
  }

  // callStack: the caller's frames, for the error the call may reject with.
  void keep_caller_stack(Reference stack) noexcept { caller_stack_ = std::move(stack); }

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
    // Runs `body`, which hands this owner on; an exception it throws fails
    // the call instead (if the owner still holds it).
    template <class Body>
    void run_guarded(Body&& body) {
      try {
        std::forward<Body>(body)();
      } catch (std::exception const& error) {
        deliver(ModuleError::task_failure(error.what()));
      } catch (...) {
        deliver(ModuleError::task_failure("Unknown failure in task"));
      }
    }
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
      // From here on the call is the JavaScript thread's.
      if (seat == nullptr) return channel.push(std::move(call));
      seat->deliver(channel, std::move(call));
      seat->job_finished();
    }

   private:
    std::unique_ptr<PendingCall> call_;
  };

 private:
  std::shared_ptr<DeliveryChannel> channel_;
  LoopSeat* seat_ = nullptr;
  napi_deferred deferred_ = nullptr;
  Reference receiver_;
  Reference caller_stack_;
  std::optional<Expected<T>> outcome_;

  void reject(napi_env env, napi_value error) {
    if (caller_stack_) give_caller_stack(env, error, caller_stack_);
    napi_reject_deferred(env, deferred_, error);
  }
};

}  // namespace kesta::binding
