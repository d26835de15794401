/*
 * Turns a receiver into an owned strong reference, or into a napi_invalid_arg error when the
 * handle is null.
 */
#include "binding/bridge/promise_bridge.hpp"

namespace kesta::binding {

Expected<Reference> hold_receiver(napi_env env, napi_value receiver) {
  if (receiver == nullptr) return ModuleError(napi_invalid_arg, "referenced ptr is null");
  return Reference::create(env, receiver, "failed to create napi ref");
}

}  // namespace kesta::binding
