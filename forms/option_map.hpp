// Optional objects of named options whose values are strings or numbers.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace kesta::forms {

using OptionValue = std::variant<std::string, double>;
using OptionMap = std::optional<std::unordered_map<std::string, OptionValue>>;

}  // namespace kesta::forms
