// conn's callStack: the stack of the JavaScript that made a call, taken when
// it is made, for the error it may reject with (made where the reply is
// settled, that error has no JavaScript frames of its own).
#pragma once

#include <node_api.h>

#include "binding/bridge/reference.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

// An Error made here holds the caller's frames; its stack text is only
// formatted if it is read.
Expected<Reference> capture_caller_stack(napi_env env);

// Gives `error` the frames of `captured` below its own first line.
void give_caller_stack(napi_env env, napi_value error, Reference const& captured);

}  // namespace kesta::binding
