// Reading JavaScript arguments into the plain native forms that tasks
// receive. Runs on the JavaScript thread only; bytes of Buffers and
// Uint8Arrays are copied here, so no JavaScript reference reaches a worker.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/errors/module_error.hpp"
#include "forms/bin.hpp"
#include "forms/encoded_entries.hpp"
#include "forms/field_map.hpp"
#include "forms/option_map.hpp"
#include "forms/scored_members.hpp"
#include "redis/config.hpp"

namespace kesta::binding {

// The bytes of a Uint8Array (a Buffer is one too), copied; none for any
// other value.
std::optional<std::string> uint8_array_bytes(napi_env env, napi_value value);

Expected<forms::Bin> read_bin(napi_env env, napi_value value);
Expected<forms::Bins> read_bins(napi_env env, napi_value value);
Expected<forms::BinList> read_bin_list(napi_env env, napi_value value);
Expected<forms::Pairs> read_pairs(napi_env env, napi_value value);
// An array of Pairs (one entry per element).
Expected<std::vector<forms::Pairs>> read_pairs_list(napi_env env, napi_value value);
// The same, encoded as bulk strings as it is read.
Expected<forms::EncodedEntries> read_encoded_entries(napi_env env, napi_value value);
// hset's second argument: a string or Buffer as one field, else an object.
Expected<forms::FieldOrMap> read_field_or_map(napi_env env, napi_value value);
// undefined/null give absent, anything else must be a Bin.
Expected<std::optional<forms::Bin>> read_optional_bin(napi_env env, napi_value value);
Expected<forms::ScoredMembers> read_scored_members(napi_env env, napi_value value);
Expected<forms::OptionMap> read_option_map(napi_env env, napi_value value);
Expected<std::vector<redis::Node>> read_host_ports(napi_env env, napi_value value);

Expected<std::string> read_text(napi_env env, napi_value value);
Expected<std::int64_t> read_int64(napi_env env, napi_value value);
Expected<double> read_double(napi_env env, napi_value value);
Expected<bool> read_bool(napi_env env, napi_value value);
Expected<std::uint16_t> read_port(napi_env env, napi_value value);
Expected<std::optional<std::uint8_t>> read_optional_small(napi_env env, napi_value value);
Expected<std::optional<std::uint64_t>> read_optional_count(napi_env env, napi_value value);
Expected<std::optional<std::string>> read_optional_text(napi_env env, napi_value value);
Expected<std::optional<double>> read_optional_double(napi_env env, napi_value value);

// "Undefined", "Null", "Boolean", ... as messages name JavaScript types.
char const* type_name(napi_valuetype type) noexcept;

}  // namespace kesta::binding
