// Reading a decimal floating-point number (digits, optional fraction and
// exponent) exactly, without locale or leading-space surprises.
#pragma once

#include <optional>
#include <string_view>

namespace kesta::redis {

// `text` must be a whole decimal number with an optional leading "-";
// anything else (spaces, hex, "inf", a "+") gives nullopt. Values beyond the
// range of a double give the infinity or the (sub)normal nearest to them.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kesta::redis
