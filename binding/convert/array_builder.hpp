// Arrays built by JavaScript: one call of a small function of this
// environment turns a run of values into an array (or an array of pairs),
// where setting each element through Node-API would cost a call apiece.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <optional>
#include <span>

namespace kesta::binding {

// Longest run handed over in one call; longer lists are built element by
// element.
inline constexpr std::size_t kMostBuiltAtOnce = 4096;

enum class ArrayShape {
  List,   // [v0, v1, ...]
  Pairs,  // [[v0, v1], [v2, v3], ...]
};

// The array, or nothing when the builder is not available (the caller then
// sets the elements itself). Nothing is left pending on failure.
std::optional<napi_value> build_array(napi_env env, ArrayShape shape,
                                      std::span<napi_value const> values);

}  // namespace kesta::binding
