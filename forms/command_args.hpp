// Appending argument forms to a command, in the order the wire needs.
#pragma once

#include "forms/bin.hpp"
#include "forms/field_map.hpp"
#include "redis/command.hpp"

namespace kesta::forms {

redis::Command& arg(redis::Command& command, Bin const& value);
redis::Command& key(redis::Command& command, Bin const& value);
// One argument per element, in order.
redis::Command& args(redis::Command& command, Bins const& values);
redis::Command& args(redis::Command& command, BinList const& values);
redis::Command& keys(redis::Command& command, Bins const& values);
// field value field value ...
redis::Command& fields(redis::Command& command, FieldMap const& map);

}  // namespace kesta::forms
