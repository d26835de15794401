/*
 * Keeps each environment's state in thread-local variables, and one process-wide map from thread
 * to release channel behind a mutex. install_env_state must come before take_host_scheduler, which
 * stores into that state. A thread that drops a reference it may not delete calls
 * hand_to_release_channel, which queues it for release_dropped_reference on the owning thread.
 * Clean-up hooks and the channel's finalizer undo all this at teardown.
 */
#include "binding/entry/env_state.hpp"

#include <memory>
#include <mutex>

namespace kesta::binding {

namespace {

// Owned by the clean-up hook registered in install_env_state.
thread_local EnvState* current_state = nullptr;
// Raised when the release channel is finalized and lowered again by install_env_state, so a later
// environment on the same thread starts afresh.
thread_local bool closing = false;
thread_local bool constructing = false;

// Threads that run a JavaScript environment, with that environment's buffer
// release channel. A channel is only called while its entry is here, and
// entries go before the host frees the channel.
struct JsThreads {
  std::mutex mutex;
  std::unordered_map<std::thread::id, napi_threadsafe_function> channels;
};

// A function-local static is initialised once even when several threads arrive together.
JsThreads& js_threads() {
  static JsThreads threads;
  return threads;
}

// Erasing an absent id does nothing, so the hook and the finalizer may both call this, in either
// order.
void forget_thread(std::thread::id id) {
  auto& threads = js_threads();
  std::lock_guard lock(threads.mutex);
  threads.channels.erase(id);
}

void destroy_state(void* data) {
  std::unique_ptr<EnvState> state(static_cast<EnvState*>(data));
  // Delivery closes first because closing the clients fails their pending calls, whose outcomes
  // are to be dropped. It is null if no call was ever made.
  if (state->delivery) state->delivery->close();
  state->clients.close_all();
  // Cleared only if it still points to this state. The state itself is destroyed after this line,
  // so env_state() no longer hands it out by then.
  if (current_state == state.get()) current_state = nullptr;
}

void remove_thread(void*) { forget_thread(std::this_thread::get_id()); }

void channel_finalized(napi_env, void*, void*) {
  forget_thread(std::this_thread::get_id());
  closing = true;
}

void release_dropped_reference(napi_env env, napi_value, void*, void* data) {
  if (env == nullptr) return;  // torn down: the host frees its references itself
  if (napi_delete_reference(env, static_cast<napi_ref>(data)) != napi_ok)
    ModuleError(napi_generic_failure, "Failed to delete Buffer reference in Custom GC")
        .throw_into(env);
}

// Only fills the channel's function argument; release_dropped_reference does the work and ignores
// it.
napi_value do_nothing(napi_env, napi_callback_info) { return nullptr; }

}  // namespace

EnvState* env_state() noexcept { return current_state; }
bool& environment_closing() noexcept { return closing; }

bool& factory_flag() noexcept { return constructing; }

Checked install_env_state(napi_env env) {
  auto state = std::make_unique<EnvState>();
  EnvState* const raw = state.get();
  // If registration fails, `state` still owns the object and frees it on return.
  KESTA_NAPI(napi_add_env_cleanup_hook(env, destroy_state, raw),
             "Failed to add remove thread id cleanup hook");
  state.release();  // the hook owns it now
  current_state = raw;
  closing = false;
  return Done{};
}

// Binds both values in a closure, so that next() can be called without arguments.
std::string_view const kNextTurnBinderSource =
    "(function bind(schedule, fn) { return function next() { schedule(fn); }; })";

void take_host_scheduler(napi_env env) {
  EnvState* const state = env_state();
  napi_value global = nullptr;
  napi_value scheduler = nullptr;
  napi_valuetype type = napi_undefined;
  if (state == nullptr || napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "setImmediate", &scheduler) != napi_ok ||
      napi_typeof(env, scheduler, &type) != napi_ok || type != napi_function) {
    // The property lookup can run script and throw; an exception left pending would disturb later
    // Node-API calls.
    clear_pending_exception(env);
    return;  // a wake-up then settles all there is
  }
  if (auto reference = Reference::create(env, scheduler, ""))
    state->host_scheduler = std::move(reference).value();
}

Checked open_release_channel(napi_env env) {
  napi_value function = nullptr;
  KESTA_NAPI(
      napi_create_function(env, "custom_gc", NAPI_AUTO_LENGTH, do_nothing, nullptr, &function),
      "Create Custom GC Function in napi_register_module_v1 failed");
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "CustomGC", NAPI_AUTO_LENGTH, &name),
             "Create async resource string in napi_register_module_v1");
  napi_threadsafe_function channel = nullptr;
  // The 0 means an unbounded queue and the 1 a single initial user of the channel.
  KESTA_NAPI(napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, nullptr,
                                             channel_finalized, nullptr, release_dropped_reference,
                                             &channel),
             "Create Custom GC ThreadsafeFunction in napi_register_module_v1 failed");
  // The channel must never keep the event loop alive on its own.
  KESTA_NAPI(napi_unref_threadsafe_function(env, channel),
             "Unref Custom GC ThreadsafeFunction in napi_register_module_v1 failed");
  {
    // The entry is published only once the channel is ready, since other threads can call it from
    // then on.
    auto& threads = js_threads();
    std::lock_guard lock(threads.mutex);
    threads.channels[std::this_thread::get_id()] = channel;
  }
  // Hooks run newest first, so adding this one after the channel was created removes the entry
  // before the host tears the channel down.
  KESTA_NAPI(napi_add_env_cleanup_hook(env, remove_thread, nullptr),
             "Failed to add remove thread id cleanup hook");
  return Done{};
}

bool hand_to_release_channel(std::thread::id owner, napi_ref ref) noexcept {
  auto& threads = js_threads();
  // The lock is held through the call as well as the lookup: forget_thread needs the same mutex,
  // so the channel cannot be withdrawn in between.
  std::lock_guard lock(threads.mutex);
  auto const found = threads.channels.find(owner);
  if (found == threads.channels.end()) return false;
  // Blocking mode on an unbounded queue never waits.
  return napi_call_threadsafe_function(found->second, ref, napi_tsfn_blocking) == napi_ok;
}

}  // namespace kesta::binding
