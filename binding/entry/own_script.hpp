// Small functions of the add-on's own, written in JavaScript: where one call
// of one does the work of many Node-API calls. Each is compiled once per
// environment, on first use, and kept there.
#pragma once

#include <node_api.h>

#include <optional>
#include <span>
#include <string_view>

#include "binding/bridge/reference.hpp"

namespace kesta::binding {

// One such function: its source, and its place in the environment's state.
class OwnFunction {
 public:
  explicit OwnFunction(std::string_view source) : source_(source) {}

  // The function, or nothing when it cannot be made here; the caller then
  // does the work itself. Nothing is left pending.
  std::optional<napi_value> get(napi_env env);

 private:
  std::string_view source_;
  bool tried_ = false;
  Reference function_;
};

// Calls `function` with `args` and no receiver; nothing on a throw, which
// is cleared.
std::optional<napi_value> call_own(napi_env env, napi_value function,
                                   std::span<napi_value const> args);

}  // namespace kesta::binding
