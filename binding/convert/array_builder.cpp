#include "binding/convert/array_builder.hpp"

#include "binding/entry/env_state.hpp"

namespace kesta::binding {

// Array literals and rest parameters only: nothing a program can replace
// (a global, a prototype method) takes part.
std::string_view const kListBuilderSource = "(function list(...items) { return items; })";
std::string_view const kPairsBuilderSource =
    "(function pairs() {"
    "  const out = [];"
    "  for (let i = 0, j = 0; j + 1 < arguments.length; i++, j += 2)"
    "    out[i] = [arguments[j], arguments[j + 1]];"
    "  return out;"
    "})";

std::optional<napi_value> build_array(napi_env env, ArrayShape shape,
                                      std::span<napi_value const> values) {
  if (values.size() > kMostBuiltAtOnce) return std::nullopt;
  EnvState* const state = env_state();
  if (state == nullptr) return std::nullopt;
  OwnFunction& builder = shape == ArrayShape::List ? state->list_builder : state->pairs_builder;
  std::optional<napi_value> function = builder.get(env);
  if (!function) return std::nullopt;
  return call_own(env, *function, values);
}

}  // namespace kesta::binding
