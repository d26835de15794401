// A reply as the generic command gives it: by its wire type, recursively.
#pragma once

#include <node_api.h>

#include "binding/errors/module_error.hpp"
#include "redis/resp/value.hpp"

namespace kesta::binding {

// What a generic call resolves: the reply and whether its strings are all
// wanted as bytes (commandB).
struct WholeReply {
  redis::Value value;
  bool bytes = false;
};

// Strings: text when valid UTF-8 (always bytes with `bytes`); integers:
// number within 2^53 - 1, else BigInt; big numbers: BigInt; maps: objects
// without a prototype; error elements: Error values.
Expected<napi_value> to_js(napi_env env, WholeReply reply);

// A JavaScript array of `values`, each as above.
Expected<napi_value> to_js(napi_env env, std::vector<WholeReply> values);

}  // namespace kesta::binding
