/*
 * Appends argument forms to a command and returns that same command, so calls can be chained.
 * Lists go element by element through the single-value arg and key, and an empty list or map
 * appends nothing.
 */
#include "forms/command_args.hpp"

namespace kesta::forms {

redis::Command& arg(redis::Command& command, Bin const& value) {
  // Holds a number's text only until the return, so the view must not be kept beyond this call.
  std::string scratch;
  return command.arg(bytes_of(value, scratch));
}

redis::Command& key(redis::Command& command, Bin const& value) {
  std::string scratch;
  return command.key(bytes_of(value, scratch));
}

redis::Command& args(redis::Command& command, BinList const& values) {
  for (auto const& value : values) arg(command, value);
  return command;
}

redis::Command& args(redis::Command& command, Bins const& values) {
  BinList scratch;
  return args(command, elements(values, scratch));
}

redis::Command& keys(redis::Command& command, Bins const& values) {
  BinList scratch;
  for (auto const& value : elements(values, scratch)) key(command, value);
  return command;
}

redis::Command& fields(redis::Command& command, FieldMap const& map) {
  for (auto const& [field, value] : map) command.arg(field).arg(value);
  return command;
}

}  // namespace kesta::forms
