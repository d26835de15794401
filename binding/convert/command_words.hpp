// Reading a generic command's name and arguments: strings, numbers,
// bigints, Uint8Arrays and Buffers, each becoming one word.
#pragma once

#include <node_api.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors/module_error.hpp"

namespace kesta::binding {

// One argument; `where` names its position in the message of a refusal
// ("argument 3", "commands[0][1]").
Expected<std::string> read_word(napi_env env, napi_value value, std::string_view where);

// The words of a command: the name (a non-empty string) first, checked
// against the commands the shared connection cannot take. `context` starts
// every message ("command"); `where(i)` names word i ("argument 2").
using PositionName = std::function<std::string(std::size_t)>;
Expected<std::vector<std::string>> read_command_words(napi_env env, napi_value const* argv,
                                                     std::size_t argc, std::string_view context,
                                                     PositionName const& where);

}  // namespace kesta::binding
