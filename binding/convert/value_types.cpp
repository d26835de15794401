/*
 * Wraps the Node-API type queries so that callers get a direct answer instead of a status to
 * check.
 */
#include "binding/convert/value_types.hpp"

namespace kesta::binding {

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return static_cast<napi_valuetype>(-1);
  return type;
}

bool is_array(napi_env env, napi_value value) {
  bool result = false;
  return napi_is_array(env, value, &result) == napi_ok && result;
}

bool is_plain_object(napi_env env, napi_value value) {
  // Node-API reports arrays and typed arrays as napi_object too, so both must be ruled out
  // separately; null has its own type and fails at once.
  if (type_of(env, value) != napi_object || is_array(env, value)) return false;
  bool typed = false;
  napi_is_typedarray(env, value, &typed);
  return !typed;
}

}  // namespace kesta::binding
