#include "binding/bridge/delivery_channel.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <system_error>
#include <string_view>
#include <utility>

#include "binding/bridge/worker_pool.hpp"
#include "binding/entry/env_state.hpp"
#include "binding/entry/own_script.hpp"

namespace kesta::binding {

namespace {

// How long one turn of the event loop may spend settling before it gives
// the loop back (timers, sockets, other callbacks) and goes on in the next.
constexpr std::chrono::microseconds kTurnBudget{1000};
// Wake-ups that come sooner than this after the last settlement count as
// the same turn: the host runs them back to back while each one's callers
// queue more.
constexpr std::chrono::milliseconds kSameTurnGap{5};
// Settlements between two looks at the clock, and per handle scope (each
// scope costs an allocation; many keep the handles bounded).
constexpr std::size_t kPerClockCheck = 8;
constexpr std::size_t kPerScope = 32;

// An owed turn that has not come after this long (the application replaced
// or stopped the host's scheduler, or fake timers hold it) is made up for by
// a wake-up from the pool, so delivery never stops.
constexpr std::chrono::milliseconds kTurnLate{20};

// next_turn bound to the host's scheduler.
}  // namespace

void DeliveryChannel::call_started(napi_env env) {
  // A failing ref leaves the loop free to exit early; nothing to undo.
  if (pending_++ != 0) return;
  napi_ref_threadsafe_function(env, function_);
}

namespace {

// The channel behind one of its own functions called from JavaScript, or
// null when there is nothing to do.
DeliveryChannel* channel_called(napi_env env, napi_callback_info info) {
  void* context = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &context) != napi_ok ||
      environment_closing())
    return nullptr;
  // Only while the environment still holds it: a turn asked for just
  // before teardown finds nothing.
  EnvState* const state = env_state();
  if (state == nullptr || state->delivery.get() != context) return nullptr;
  return state->delivery.get();
}

}  // namespace

void DeliveryChannel::push(std::unique_ptr<Delivery> delivery) {
  std::unique_lock lock(mutex_);
  if (!alive_) {
    lock.unlock();
    delivery->abandon();
    return;
  }
  queue_.push_back(std::move(delivery));
  wake(lock);
}

void DeliveryChannel::push_all(std::vector<std::unique_ptr<Delivery>>& deliveries) {
  std::unique_lock lock(mutex_);
  if (!alive_) {
    lock.unlock();
    for (auto& each : deliveries) each->abandon();
    deliveries.clear();
    return;
  }
  if (queue_.empty()) {
    queue_.swap(deliveries);
  } else {
    for (auto& each : deliveries) queue_.push_back(std::move(each));
    deliveries.clear();
  }
  wake(lock);
}

void DeliveryChannel::wake(std::unique_lock<std::mutex>& lock) {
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
  // On the JavaScript thread, whose environment is going: the host frees
  // its references itself.
  for (std::size_t i = next_; i < ready_.size(); ++i)
    if (ready_[i]) ready_[i]->abandon();
  ready_.clear();
  next_ = 0;
  later_.abandon();
}

void DeliveryChannel::drain(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr || environment_closing()) return;
  auto* const self = static_cast<DeliveryChannel*>(context);
  Clock::time_point const now = Clock::now();
  if (now - self->last_settled_ > kSameTurnGap) self->turn_started_ = now;
  {
    // A late turn made up for by the pool is this one.
    std::lock_guard lock(self->mutex_);
    if (self->turn_owed_) {
      self->turn_owed_ = false;
      self->turn_started_ = now;
    }
  }
  self->settle_for_a_while(env, now);
}

napi_value DeliveryChannel::next_turn(napi_env env, napi_callback_info info) {
  DeliveryChannel* const self = channel_called(env, info);
  if (self == nullptr) return nullptr;
  {
    std::lock_guard lock(self->mutex_);
    // Already made up for: that wake-up settled what this turn was for.
    if (!self->turn_owed_) return nullptr;
    self->turn_owed_ = false;
  }
  Clock::time_point const now = Clock::now();
  self->turn_started_ = now;  // the loop had its turn
  self->settle_for_a_while(env, now);
  return nullptr;
}

// Settles ready_ from next_ on. False when the time ran out first.
bool DeliveryChannel::settle_ready(napi_env env, Clock::time_point deadline) {
  std::size_t const total = ready_.size();
  while (next_ < total) {
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    std::size_t const end = std::min(total, next_ + kPerScope);
    bool in_time = true;
    while (next_ < end && in_time) {
      std::size_t const stop = std::min(end, next_ + kPerClockCheck);
      for (; next_ < stop; ++next_) {
        ready_[next_]->settle(env);
        ready_[next_].reset();
      }
      in_time = Clock::now() < deadline;
    }
    napi_close_handle_scope(env, scope);
    if (!in_time && next_ < total) return false;
  }
  return true;
}

void DeliveryChannel::settle_for_a_while(napi_env env, Clock::time_point now) {
  // Without a way to the next turn, a wake-up settles all there is.
  Clock::time_point const deadline =
      later_ ? turn_started_ + kTurnBudget : Clock::time_point::max();
  std::size_t settled = 0;
  bool next_turn = false;
  for (;;) {
    std::size_t const from = next_;
    bool const in_time = settle_ready(env, deadline);
    settled += next_ - from;
    if (!in_time) {
      next_turn = true;  // the rest of ready_ waits, and so does the queue
      break;
    }
    // The two vectors trade places and keep their capacity, so pushing
    // allocates nothing once they have grown.
    ready_.clear();
    next_ = 0;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      // With time left, the next completion wakes the thread again. With
      // none, it must not: the host would run that wake-up in this turn.
      if (Clock::now() < deadline) {
        wake_pending_ = false;
      } else {
        next_turn = true;
      }
      std::swap(ready_, spare_);
      break;
    }
    std::swap(spare_, ready_);
    ready_.swap(queue_);
  }
  last_settled_ = settled > 0 ? Clock::now() : now;
  if (settled > 0) {
    pending_ -= settled < pending_ ? settled : pending_;
    if (pending_ == 0) napi_unref_threadsafe_function(env, function_);
  }
  if (next_turn && !ask_for_next_turn(env)) {
    // No next turn to be had: settle the rest now.
    later_.abandon();
    settle_for_a_while(env, now);
  }
}

bool DeliveryChannel::ask_for_next_turn(napi_env env) {
  if (!later_) return false;
  auto later = later_.value("");
  if (!later) return false;
  std::uint64_t owed = 0;
  {
    std::lock_guard lock(mutex_);
    owed = ++turns_asked_;
    turn_owed_ = true;
  }
  if (!call_own(env, *later, {}).has_value()) {
    std::lock_guard lock(mutex_);
    turn_owed_ = false;
    return false;
  }
  // The pool keeps the timer; it holds the channel only weakly, so a late
  // check after teardown finds nothing.
  auto timer = std::make_shared<asio::steady_timer>(worker_pool(), kTurnLate);
  timer->async_wait([timer, channel = weak_from_this(), owed](std::error_code const& error) {
    if (error) return;
    if (auto self = channel.lock()) self->make_up_for(owed);
  });
  return true;
}

void DeliveryChannel::make_up_for(std::uint64_t owed) {
  std::lock_guard lock(mutex_);
  if (!alive_ || !turn_owed_ || turns_asked_ != owed) return;
  // drain() takes it for the owed turn; the late one, if it ever comes,
  // finds it paid.
  if (napi_call_threadsafe_function(function_, nullptr, napi_tsfn_nonblocking) != napi_ok)
    alive_ = false;
}

// The host frees the function (at teardown): from here on nothing may call it.
void DeliveryChannel::finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<DeliveryChannel>> owner(
      static_cast<std::shared_ptr<DeliveryChannel>*>(data));
  (*owner)->close();
}

// The function that runs next_turn in the loop's next turn, through the
// host's scheduler taken at load; an empty reference where there is none.
Reference DeliveryChannel::make_later(napi_env env, DeliveryChannel* channel) {
  EnvState* const state = env_state();
  if (state == nullptr || !state->host_scheduler) return Reference();
  auto schedule = state->host_scheduler.value("");
  std::optional<napi_value> const bind = state->next_turn_binder.get(env);
  napi_value next = nullptr;
  if (!schedule || !bind) return Reference();
  if (napi_create_function(env, "next_turn", NAPI_AUTO_LENGTH, &DeliveryChannel::next_turn,
                           channel, &next) != napi_ok) {
    clear_pending_exception(env);
    return Reference();
  }
  napi_value const args[] = {*schedule, next};
  std::optional<napi_value> later = call_own(env, *bind, args);
  if (!later) return Reference();
  auto reference = Reference::create(env, *later, "");
  if (!reference) return Reference();
  return std::move(reference).value();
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
  channel->later_ = DeliveryChannel::make_later(env, channel.get());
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
