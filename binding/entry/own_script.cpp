/*
 * Compiles the add-on's JavaScript helpers on demand and calls them, turning each failure into an
 * empty result with no exception left pending.
 */
#include "binding/entry/own_script.hpp"

#include "binding/errors/module_error.hpp"

namespace kesta::binding {

std::optional<napi_value> OwnFunction::get(napi_env env) {
  if (!tried_) {
    // Set before the attempt, so a failed compile is not repeated: later calls find `function_`
    // empty and return nothing.
    tried_ = true;
    napi_value text = nullptr;
    napi_value function = nullptr;
    if (napi_create_string_utf8(env, source_.data(), source_.size(), &text) != napi_ok ||
        napi_run_script(env, text, &function) != napi_ok) {
      clear_pending_exception(env);
      return std::nullopt;
    }
    auto reference = Reference::create(env, function, "");
    if (!reference) return std::nullopt;
    function_ = std::move(reference).value();
  }
  if (!function_) return std::nullopt;
  auto function = function_.value("");
  if (!function) return std::nullopt;
  return *function;
}

std::optional<napi_value> call_own(napi_env env, napi_value function,
                                   std::span<napi_value const> args) {
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, function, args.size(), args.data(), &result) != napi_ok) {
    // Left pending, the exception would make the caller's fallback Node-API calls fail too.
    clear_pending_exception(env);
    return std::nullopt;
  }
  return result;
}

}  // namespace kesta::binding
