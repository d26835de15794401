// One road back to the JavaScript thread per environment: finished calls
// queue their outcomes here, and one wake-up of the JavaScript thread settles
// the outcomes queued meanwhile, for a bounded time: then the event loop gets
// its turn back and the rest are settled in the next one. Nothing here depends
// on what the application does to the globals: the next turn is asked of the
// host's own scheduler, taken when the add-on loaded, and a turn that does
// not come in time is made up for from the worker pool.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/bridge/reference.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

// A finished call waiting for the JavaScript thread.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // On the JavaScript thread: settle the call's Promise.
  virtual void settle(napi_env env) = 0;
  // The environment is gone: let go of everything without Node-API.
  virtual void abandon() noexcept = 0;
};

class DeliveryChannel : public std::enable_shared_from_this<DeliveryChannel> {
 public:
  DeliveryChannel() = default;
  DeliveryChannel(DeliveryChannel const&) = delete;
  DeliveryChannel& operator=(DeliveryChannel const&) = delete;

  // JavaScript thread, for each call scheduled: while any call is pending
  // the channel keeps the event loop alive.
  void call_started(napi_env env);

  // Any thread. Wakes the JavaScript thread only when no wake-up is on its
  // way already. After close, the delivery is abandoned.
  void push(std::unique_ptr<Delivery> delivery);
  // The same for many at once, under one lock and with one wake-up; leaves
  // `deliveries` empty.
  void push_all(std::vector<std::unique_ptr<Delivery>>& deliveries);

  // Teardown: nothing is delivered any more; queued deliveries are abandoned.
  void close() noexcept;

 private:
  friend Expected<std::shared_ptr<DeliveryChannel>> open_delivery_channel(napi_env env);

  using Clock = std::chrono::steady_clock;

  // With the lock held: wakes the JavaScript thread unless a wake-up is on
  // its way.
  void wake(std::unique_lock<std::mutex>& lock);

  static void drain(napi_env env, napi_value, void* context, void* data);
  static napi_value next_turn(napi_env env, napi_callback_info info);
  static void finalized(napi_env, void* data, void*);
  // Settles until the queue is empty or the turn's time is up; then either
  // lets the workers wake the thread again, or asks for the next turn.
  void settle_for_a_while(napi_env env, Clock::time_point now);
  bool settle_ready(napi_env env, Clock::time_point deadline);
  // Asks for the next turn; false when there is no way to one.
  bool ask_for_next_turn(napi_env env);
  // From the pool, when an owed turn is late: wakes the thread as a worker
  // would. `owed` names the turn that was asked for.
  void make_up_for(std::uint64_t owed);
  static Reference make_later(napi_env env, DeliveryChannel* channel);

  // Guards `queue_`, `alive_`, `wake_pending_` and every call of
  // `function_` from other threads: the host frees the function at
  // teardown, and `alive_` drops under this lock before it does.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Delivery>> queue_;
  napi_threadsafe_function function_ = nullptr;
  bool alive_ = true;
  bool wake_pending_ = false;
  // The turn asked for last, and whether it is still owed.
  std::uint64_t turns_asked_ = 0;
  bool turn_owed_ = false;

  // JavaScript thread only.
  std::vector<std::unique_ptr<Delivery>> ready_;  // taken from the queue, settled from `next_`
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Delivery>> spare_;
  std::size_t pending_ = 0;
  // The host runs wake-ups that come while one is running in the same turn
  // of the loop, so a turn lasts from its first wake-up to the point where
  // one finds nothing left; the budget covers all of it.
  Clock::time_point turn_started_{};
  Clock::time_point last_settled_{};
  // Schedules next_turn for the loop's next turn (the host's own
  // setImmediate); empty where the host has none, and then a wake-up
  // settles all there is.
  Reference later_;
};

// This environment's channel, created by its first call.
Expected<std::shared_ptr<DeliveryChannel>> delivery_channel(napi_env env);

}  // namespace kesta::binding
