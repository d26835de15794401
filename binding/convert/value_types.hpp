// What kind of JavaScript value a napi_value holds, for every reader of
// arguments and options. A failed query answers "none of them".
#pragma once

#include <node_api.h>

namespace kesta::binding {

// The value's type; on failure a value that equals no napi_valuetype, so no
// check takes it for undefined (absent) or any other type.
napi_valuetype type_of(napi_env env, napi_value value);

bool is_array(napi_env env, napi_value value);

// An object that is neither an array nor a typed array.
bool is_plain_object(napi_env env, napi_value value);

}  // namespace kesta::binding
