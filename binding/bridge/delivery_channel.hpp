// One road back to the JavaScript thread per environment: finished calls
// queue their outcomes here, and one wake-up of the JavaScript thread settles
// every outcome queued meanwhile.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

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

class DeliveryChannel {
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

  // Teardown: nothing is delivered any more; queued deliveries are abandoned.
  void close() noexcept;

 private:
  friend Expected<std::shared_ptr<DeliveryChannel>> open_delivery_channel(napi_env env);

  static void drain(napi_env env, napi_value, void* context, void* data);
  static void finalized(napi_env, void* data, void*);

  // Guards `queue_`, `alive_`, `wake_pending_` and every call of
  // `function_` from other threads: the host frees the function at
  // teardown, and `alive_` drops under this lock before it does.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Delivery>> queue_;
  napi_threadsafe_function function_ = nullptr;
  bool alive_ = true;
  bool wake_pending_ = false;
  std::vector<std::unique_ptr<Delivery>> spare_;  // JavaScript thread only
  std::size_t pending_ = 0;                       // JavaScript thread only
};

// This environment's channel, created by its first call.
Expected<std::shared_ptr<DeliveryChannel>> delivery_channel(napi_env env);

}  // namespace kesta::binding
