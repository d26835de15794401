/*
 * Builds a command in one string, the array header first and then each argument with its length in
 * front, every number going through one decimal helper.
 */
#include "redis/resp/encoder.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace kesta::redis {

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 digits, so the conversion cannot run out of room.
  std::array<char, 24> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  out.append(buffer.data(), end);
}

}  // namespace

void append_bulk(std::string& out, std::string_view bytes) {
  out.push_back('$');
  append_decimal(out, bytes.size());
  out.append("\r\n", 2);
  // Copied unescaped: the length prefix lets bytes hold CRLF or NUL.
  out.append(bytes);
  out.append("\r\n", 2);
}

void append_array_header(std::string& out, std::size_t count) {
  out.push_back('*');
  append_decimal(out, count);
  out.append("\r\n", 2);
}

std::string encode_command(std::span<const std::string_view> args) {
  std::size_t size = 16;
  for (auto arg : args) size += arg.size() + 24;
  std::string out;
  out.reserve(size);
  append_array_header(out, args.size());
  for (auto arg : args) append_bulk(out, arg);
  return out;
}

}  // namespace kesta::redis
