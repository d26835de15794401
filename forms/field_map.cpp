/*
 * Builds the field map from a pair list, reserving for the case without duplicates, or by copying
 * an object's entries.
 */
#include "forms/field_map.hpp"

namespace kesta::forms {

FieldMap to_field_map(Pairs const& pairs) {
  FieldMap fields;
  fields.reserve(pairs.size());
  for (auto const& [field, value] : pairs)
    fields.insert_or_assign(to_bytes(field), to_bytes(value));
  return fields;
}

FieldMap to_field_map(Map const& map) { return FieldMap(map.begin(), map.end()); }

}  // namespace kesta::forms
