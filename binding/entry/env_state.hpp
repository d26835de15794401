// What each JavaScript environment (the main thread, each worker thread)
// keeps for itself, and the process-wide list of threads that run one.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "binding/bridge/delivery_channel.hpp"
#include "binding/bridge/reference.hpp"
#include "binding/entry/env_clients.hpp"
#include "binding/entry/own_script.hpp"

namespace kesta::binding {

struct KestaNative;

extern std::string_view const kListBuilderSource;
extern std::string_view const kPairsBuilderSource;
extern std::string_view const kTextLeavesSource;
extern std::string_view const kNextTurnBinderSource;

struct EnvState {
  // Class name -> constructor, for making instances from delivery callbacks.
  std::unordered_map<std::string, Reference> constructors;
  // Every call's outcome comes back through it; made by the first call.
  std::shared_ptr<DeliveryChannel> delivery;
  // Every client made here, closed with the environment.
  EnvClients clients;
  // The Kesta object recognised last: most programs call one client again
  // and again, and knowing it by identity spares two property lookups per
  // call. Cleared when that object is finalized.
  KestaNative* last_receiver = nullptr;
  // The add-on's own small functions (see their users).
  OwnFunction list_builder{kListBuilderSource};
  OwnFunction pairs_builder{kPairsBuilderSource};
  OwnFunction text_leaves{kTextLeavesSource};
  // The host's own setImmediate, taken when the add-on loaded here: what the
  // application later puts in its place (fake timers, a wrapper) never
  // decides when calls settle.
  Reference host_scheduler;
  OwnFunction next_turn_binder{kNextTurnBinderSource};
};

// This thread's state, or null before registration and after teardown.
EnvState* env_state() noexcept;
// Creates this thread's state; it is destroyed by an environment clean-up
// hook, while the environment can still delete references.
Checked install_env_state(napi_env env);
// Takes the host's scheduler into this thread's state (see EnvState).
void take_host_scheduler(napi_env env);

// Set once the environment of this thread is being torn down: replies that
// arrive then settle nothing.
bool& environment_closing() noexcept;
// Raised while the add-on itself constructs one of its classes, so the
// refusing constructor lets that construction through.
bool& factory_flag() noexcept;

class FactoryScope {
 public:
  FactoryScope() noexcept { factory_flag() = true; }
  ~FactoryScope() { factory_flag() = false; }
  FactoryScope(FactoryScope const&) = delete;
  FactoryScope& operator=(FactoryScope const&) = delete;
};

// Creates the environment's buffer release channel and records this thread
// as one allowed to touch JavaScript values.
Checked open_release_channel(napi_env env);

// Hands a reference dropped off its thread to its environment's channel.
// False when that environment is gone (the reference is then left to the
// host, which frees every reference at teardown).
bool hand_to_release_channel(std::thread::id owner, napi_ref ref) noexcept;

}  // namespace kesta::binding
