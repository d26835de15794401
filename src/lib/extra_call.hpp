// How every function of kesta/extra starts: its arguments, and the Kesta
// object given first, held until the call settles.
#pragma once

#include <node_api.h>

#include <vector>

#include "binding/bridge/reference.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::lib {

struct ExtraCall {
  std::vector<napi_value> argv;  // the Kesta object first
  binding::Reference receiver;
  binding::KestaNative* native = nullptr;
};

// Refuses (InvalidArg) a first argument that is not a Kesta object made by
// conn; `name` starts the message.
binding::Expected<ExtraCall> begin_extra_call(napi_env env, napi_callback_info info,
                                              char const* name);

}  // namespace kesta::lib
