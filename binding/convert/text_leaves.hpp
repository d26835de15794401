// Long arguments of strings read in one call: a function of the add-on's
// own walks the array in JavaScript and hands back every string in one,
// where reading element by element costs several Node-API calls per string.
// Measured, it wins on stream batches (hundreds of strings) and loses on a
// handful of fields, which are still read element by element.
#pragma once

#include <node_api.h>

#include <optional>
#include <vector>

#include "forms/bin.hpp"
#include "forms/encoded_entries.hpp"

namespace kesta::binding {

// The entries of a stream batch: nothing unless `value` is an array of
// arrays of arrays whose first two elements are strings (further elements
// are ignored, as the pair reading does); the caller then reads it element
// by element, with that reading's own errors.
std::optional<std::vector<forms::Pairs>> read_text_pairs_list(napi_env env, napi_value value);
// The same entries encoded as they are read, with no string of their own.
std::optional<forms::EncodedEntries> read_text_entries(napi_env env, napi_value value);

}  // namespace kesta::binding
