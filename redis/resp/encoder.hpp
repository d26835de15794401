// Encoding of command arguments and of whole commands as RESP arrays of
// bulk strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kesta::redis {

// Appends "$<len>\r\n<bytes>\r\n".
void append_bulk(std::string& out, std::string_view bytes);

// Appends "*<count>\r\n".
void append_array_header(std::string& out, std::size_t count);

// A whole command: "*N\r\n" then one bulk string per argument.
std::string encode_command(std::span<const std::string_view> args);

}  // namespace kesta::redis
