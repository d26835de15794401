// Encoding of command arguments and of whole commands as RESP arrays of
// bulk strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kesta::redis {

// Decimal text of an integer, "-" for negatives.
std::string format_integer(std::int64_t value);

// Shortest decimal text that reads back as the same double, in positional
// notation, never with an exponent: 0.1, 0.0000001, -2.5, 5. Infinities are
// "inf" and "-inf", NaN is "NaN"; -0 is "0" only when integral formatting is
// requested by the caller (see format_number).
std::string format_double(double value);

// A number argument as the binding sends it: integral values (NaN and the
// infinities are not) saturate to signed 64-bit and print as integers, -0
// included ("0"); every other value as format_double.
std::string format_number(double value);

// Appends "$<len>\r\n<bytes>\r\n".
void append_bulk(std::string& out, std::string_view bytes);

// Appends "*<count>\r\n".
void append_array_header(std::string& out, std::size_t count);

// A whole command: "*N\r\n" then one bulk string per argument.
std::string encode_command(std::span<const std::string_view> args);

}  // namespace kesta::redis
