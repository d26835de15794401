#include "binding/bridge/delivery_channel.hpp"

#include <algorithm>
#include <utility>

#include "binding/entry/env_state.hpp"

namespace kesta::binding {

void DeliveryChannel::call_started(napi_env env) {
  // A failing ref leaves the loop free to exit early; nothing to undo.
  if (pending_++ == 0) napi_ref_threadsafe_function(env, function_);
}

void DeliveryChannel::push(std::unique_ptr<Delivery> delivery) {
  std::unique_lock lock(mutex_);
  if (!alive_) {
    lock.unlock();
    delivery->abandon();
    return;
  }
  queue_.push_back(std::move(delivery));
  if (wake_pending_) return;
  wake_pending_ = true;
  // The queue is unbounded: this never waits.
  if (napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking) == napi_ok) return;
  // Closing: the environment is going away.
  alive_ = false;
  std::vector<std::unique_ptr<Delivery>> dropped = std::move(queue_);
  lock.unlock();
  for (auto& each : dropped) each->abandon();
}

void DeliveryChannel::close() noexcept {
  std::vector<std::unique_ptr<Delivery>> dropped;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    dropped = std::move(queue_);
  }
  for (auto& each : dropped) each->abandon();
}

void DeliveryChannel::drain(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr || environment_closing()) return;
  auto* const self = static_cast<DeliveryChannel*>(context);
  // The two vectors trade places and keep their capacity, so pushing
  // allocates nothing once they have grown.
  std::vector<std::unique_ptr<Delivery>> ready = std::move(self->spare_);
  {
    std::lock_guard lock(self->mutex_);
    ready.swap(self->queue_);
    self->wake_pending_ = false;
  }
  // Many settlements share this one callback: a handle scope for every few
  // of them keeps the handles bounded (each scope costs an allocation).
  constexpr std::size_t kPerScope = 32;
  for (std::size_t first = 0; first < ready.size(); first += kPerScope) {
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    std::size_t const end = std::min(ready.size(), first + kPerScope);
    for (std::size_t i = first; i < end; ++i) {
      ready[i]->settle(env);
      ready[i].reset();
    }
    napi_close_handle_scope(env, scope);
  }
  std::size_t const settled = ready.size();
  ready.clear();
  self->spare_ = std::move(ready);
  if (settled == 0) return;
  self->pending_ -= settled < self->pending_ ? settled : self->pending_;
  if (self->pending_ == 0) napi_unref_threadsafe_function(env, self->function_);
}

// The host frees the function (at teardown): from here on nothing may call it.
void DeliveryChannel::finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<DeliveryChannel>> owner(
      static_cast<std::shared_ptr<DeliveryChannel>*>(data));
  (*owner)->close();
}

Expected<std::shared_ptr<DeliveryChannel>> open_delivery_channel(napi_env env) {
  auto channel = std::make_shared<DeliveryChannel>();
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name),
             "Create async resource name in JsDeferred failed");
  // The function owns a count on the channel until the host finalizes it.
  auto owner = std::make_unique<std::shared_ptr<DeliveryChannel>>(channel);
  KESTA_NAPI(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, owner.get(),
                                             &DeliveryChannel::finalized, channel.get(),
                                             &DeliveryChannel::drain, &channel->function_),
             "Create threadsafe function in JsDeferred failed");
  owner.release();
  // Only pending calls keep the loop alive.
  napi_unref_threadsafe_function(env, channel->function_);
  return channel;
}

Expected<std::shared_ptr<DeliveryChannel>> delivery_channel(napi_env env) {
  EnvState* const state = env_state();
  if (state == nullptr)
    return ModuleError(napi_generic_failure, "Create threadsafe function in JsDeferred failed");
  if (!state->delivery) {
    KESTA_TRY(opened, open_delivery_channel(env));
    state->delivery = std::move(opened);
  }
  return state->delivery;
}

}  // namespace kesta::binding
