// Writing native result forms as JavaScript values, on the JavaScript
// thread. Absence is null for text, numbers and booleans, but undefined for
// bytes: callers can tell the two apart.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/results.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/result.hpp"

namespace kesta::binding {

Expected<napi_value> to_js(napi_env env, redis::Done);
Expected<napi_value> to_js(napi_env env, std::uint32_t count);
Expected<napi_value> to_js(napi_env env, std::int64_t number);
Expected<napi_value> to_js(napi_env env, double number);
Expected<napi_value> to_js(napi_env env, bool flag);
Expected<napi_value> to_js(napi_env env, std::optional<double> number);
Expected<napi_value> to_js(napi_env env, std::optional<bool> flag);
Expected<napi_value> to_js(napi_env env, adapter::Text text);
Expected<napi_value> to_js(napi_env env, adapter::OptionalText text);
// Bytes become a Uint8Array over the same memory when the host allows it.
Expected<napi_value> to_js(napi_env env, adapter::OptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, adapter::DoublyOptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, std::vector<adapter::OptionalText> list);
Expected<napi_value> to_js(napi_env env, std::vector<adapter::OptionalBytes> list);
Expected<napi_value> to_js(napi_env env, std::vector<adapter::ScoredMember> list);
Expected<napi_value> to_js(napi_env env, std::vector<bool> list);
Expected<napi_value> to_js(napi_env env, adapter::BoolOrList flags);
Expected<napi_value> to_js(napi_env env, adapter::StreamReadResult streams);

Expected<napi_value> bytes_to_uint8array(napi_env env, std::string bytes);

}  // namespace kesta::binding
