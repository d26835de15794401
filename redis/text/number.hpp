// Numbers as text, both ways: the one place that reads and writes the
// decimal forms of integers and doubles, used by the codec, the reply
// coercions and the argument encodings alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesta::redis::text {

// An optional "+" or "-", then one or more decimal digits, within 64 bits;
// anything else (spaces, a fraction, overflow) gives nullopt.
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

// `text` must be a whole decimal number with an optional leading "-";
// anything else (spaces, hex, "inf", a "+") gives nullopt. Values beyond the
// range of a double give the infinity or the (sub)normal nearest to them.
std::optional<double> parse_decimal(std::string_view text);

// A double as replies and options spell it: "inf", "+inf" and "-inf", or a
// decimal number with an optional leading "+".
std::optional<double> parse_double(std::string_view text);

// Truncation toward zero, held within the signed 64-bit range (2^63 and
// beyond saturate); NaN gives 0.
std::int64_t saturate_to_int64(double value) noexcept;

// Decimal text of an integer, "-" for negatives.
std::string format_integer(std::int64_t value);

// The shortest decimal digits that read back as the same double, written
// positionally, never with an exponent: 0.1, 0.0000001, -2.5, 5, 1e21 as
// 1000000000000000000000. -0 is "-0"; infinities are "inf" and "-inf", NaN
// is "NaN".
std::string format_double(double value);

// A number given as a key or a value: integral values (NaN and the
// infinities are not) saturate to signed 64-bit and print as integers, -0
// included ("0"); every other value as format_double.
std::string format_number(double value);

}  // namespace kesta::redis::text
