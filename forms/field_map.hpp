// Hash fields as HSET sends them: field bytes -> value bytes, where a later
// equal field replaces the earlier value. The order on the wire is the
// map's own and is not promised to anyone.
#pragma once

#include <string>
#include <unordered_map>
#include <variant>

#include "forms/bin.hpp"

namespace kesta::forms {

using FieldMap = std::unordered_map<std::string, std::string>;

// An object read as property name -> value bytes (values converted when the
// object was read, on the JavaScript thread).
using Map = std::unordered_map<std::string, std::string>;

// The second argument of hset: one field, or a whole object of fields.
using FieldOrMap = std::variant<Bin, Map>;

FieldMap to_field_map(Pairs const& pairs);
FieldMap to_field_map(Map const& map);

}  // namespace kesta::forms
