// Appending argument forms to a command, in the order the wire needs.
#pragma once

#include "redis/command.hpp"
#include "src/map/bin.hpp"
#include "src/map/field_map.hpp"

namespace kesta::map {

// A value that writes itself into the command: one read in place from its
// JavaScript form, with no copy of its own.
template <class T>
concept SelfWriting = requires(T const& value, redis::Command& command) {
  value.append_to(command, true);
};

template <SelfWriting T>
redis::Command& arg(redis::Command& command, T const& value) {
  value.append_to(command, false);
  return command;
}

template <SelfWriting T>
redis::Command& key(redis::Command& command, T const& value) {
  value.append_to(command, true);
  return command;
}

redis::Command& arg(redis::Command& command, Bin const& value);
redis::Command& key(redis::Command& command, Bin const& value);
// One argument per element, in order.
redis::Command& args(redis::Command& command, Bins const& values);
redis::Command& args(redis::Command& command, BinList const& values);
redis::Command& keys(redis::Command& command, Bins const& values);
// field value field value ...
redis::Command& fields(redis::Command& command, FieldMap const& map);

}  // namespace kesta::map
