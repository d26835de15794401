/*
 * Turns a span of values into a JavaScript array with a single call into a small script function.
 * The two functions, one for a flat list and one for pairs, are compiled on first use and kept as
 * references in the environment's state. A caller gets no value when the span is too long or a
 * step fails, so it needs another way to build the array.
 */
#include "binding/array_builder.hpp"

#include <string_view>

#include "binding/env_state.hpp"

namespace kesta::binding {

namespace {

// Array literals and rest parameters only: nothing a program can replace
// (a global, a prototype method) takes part.
constexpr std::string_view kListSource = "(function list(...items) { return items; })";
// Values a, b, c, d give [[a, b], [c, d]]. A last value without a partner is dropped, since j + 1
// must be a valid index.
constexpr std::string_view kPairsSource =
    "(function pairs() {"
    "  const out = [];"
    "  for (let i = 0, j = 0; j + 1 < arguments.length; i++, j += 2)"
    "    out[i] = [arguments[j], arguments[j + 1]];"
    "  return out;"
    "})";

// A pending exception would make later Node-API calls fail and would surface in JavaScript,
// although the failure is already reported by the empty result.
void clear_pending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// The source is a parenthesised function expression, so running it yields the function itself and
// defines no global.
std::optional<napi_value> compile(napi_env env, std::string_view source) {
  napi_value text = nullptr;
  napi_value function = nullptr;
  if (napi_create_string_utf8(env, source.data(), source.size(), &text) != napi_ok ||
      napi_run_script(env, text, &function) != napi_ok) {
    clear_pending(env);
    return std::nullopt;
  }
  return function;
}

std::optional<napi_value> builder(napi_env env, ArrayShape shape) {
  EnvState* const state = env_state();
  if (state == nullptr) return std::nullopt;
  ArrayBuilders& builders = state->array_builders;
  if (!builders.tried) {
    // Set before compiling, so a failure is not retried on every call. A builder left unset is
    // caught by the check on `chosen` below.
    builders.tried = true;
    for (auto [which, source] :
         {std::pair{&builders.list, kListSource}, std::pair{&builders.pairs, kPairsSource}}) {
      std::optional<napi_value> function = compile(env, source);
      if (!function) return std::nullopt;
      auto reference = Reference::create(env, *function, "");
      if (!reference) return std::nullopt;
      *which = std::move(reference).value();
    }
  }
  Reference const& chosen = shape == ArrayShape::List ? builders.list : builders.pairs;
  if (!chosen) return std::nullopt;
  auto function = chosen.value("");
  if (!function) return std::nullopt;
  return *function;
}

}  // namespace

std::optional<napi_value> build_array(napi_env env, ArrayShape shape,
                                      std::span<napi_value const> values) {
  // Each value becomes one argument of the call, hence the bound on their number.
  if (values.size() > kMostBuiltAtOnce) return std::nullopt;
  std::optional<napi_value> function = builder(env, shape);
  if (!function) return std::nullopt;
  napi_value receiver = nullptr;
  napi_value array = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, *function, values.size(), values.data(), &array) !=
          napi_ok) {
    clear_pending(env);
    return std::nullopt;
  }
  return array;
}

}  // namespace kesta::binding
