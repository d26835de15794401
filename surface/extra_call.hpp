// How every function of kesta/extra starts: its arguments, and the Kesta
// object given first, held until the call settles.
#pragma once

#include <node_api.h>

#include <array>
#include <vector>

#include "binding/bridge/reference.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::surface {

struct ExtraCall {
  // The arguments, the Kesta object first: most calls fit inline.
  std::array<napi_value, 8> inline_argv{};
  std::vector<napi_value> more_argv;
  std::size_t argc = 0;
  napi_value const* argv() const noexcept {
    return more_argv.empty() ? inline_argv.data() : more_argv.data();
  }
  binding::Reference receiver;
  binding::KestaNative* native = nullptr;
  // With conn's callStack only: handed to hand_over, as the methods do.
  binding::Reference caller_stack;
};

// Refuses (InvalidArg) a first argument that is not a Kesta object made by
// conn; `name` starts the message. Records the caller's stack when the
// client has callStack.
binding::Expected<ExtraCall> begin_extra_call(napi_env env, napi_callback_info info,
                                              char const* name);

}  // namespace kesta::surface
