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
Expected<napi_value> to_js(napi_env env, client::Text text);
Expected<napi_value> to_js(napi_env env, client::OptionalText text);
// Bytes become a Uint8Array over the same memory when the host allows it.
Expected<napi_value> to_js(napi_env env, client::OptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, client::DoublyOptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, std::vector<client::OptionalText> list);
Expected<napi_value> to_js(napi_env env, std::vector<client::OptionalBytes> list);
Expected<napi_value> to_js(napi_env env, std::vector<client::ScoredMember> list);
Expected<napi_value> to_js(napi_env env, std::vector<bool> list);
Expected<napi_value> to_js(napi_env env, client::BoolOrList flags);
Expected<napi_value> to_js(napi_env env, client::StreamReadResult streams);

Expected<napi_value> bytes_to_uint8array(napi_env env, std::string bytes);

}  // namespace kesta::binding
