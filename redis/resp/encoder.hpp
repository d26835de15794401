// Encoding of command arguments and of whole commands as RESP arrays of
// bulk strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kesta::redis {

// Appends "$<len>\r\n<bytes>\r\n", into room reserved for all of it: a
// long argument is copied once, never moved again by the CRLF after it.
void append_bulk(std::string& out, std::string_view bytes);

// Appends "*<count>\r\n".
void append_array_header(std::string& out, std::size_t count);

// The encoded sizes of the two, for reserving a whole command's room.
std::size_t bulk_size(std::size_t length) noexcept;
std::size_t array_header_size(std::size_t count) noexcept;

// Makes room for `more` bytes after what `out` holds. Short of room, it
// grows as appending would, but never to less than `more` and a little
// over, so a short command after a long one (EXEC after a transaction's
// SET) does not copy the long one again.
void reserve_room(std::string& out, std::size_t more);

// A whole command: "*N\r\n" then one bulk string per argument.
std::string encode_command(std::span<const std::string_view> args);

}  // namespace kesta::redis
