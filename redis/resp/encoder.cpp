/*
 * Writes RESP arrays and bulk strings by appending to a caller's string, computing each encoded
 * size first so that the bytes land in room already reserved.
 */
#include "redis/resp/encoder.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace kesta::redis {

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  std::array<char, 24> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  out.append(buffer.data(), end);
}

// Must count exactly the digits append_decimal writes: 0 gives 1, 10 gives 2.
std::size_t decimal_size(std::uint64_t value) noexcept {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

constexpr std::size_t kRoomAfter = 64;

}  // namespace

// For a length of 5: 1 for the dollar sign, 1 digit, 2 for CRLF, 5 bytes and 2 for CRLF make 11.
std::size_t bulk_size(std::size_t length) noexcept {
  return 1 + decimal_size(length) + 2 + length + 2;
}

std::size_t array_header_size(std::size_t count) noexcept { return 1 + decimal_size(count) + 2; }

void reserve_room(std::string& out, std::size_t more) {
  if (out.capacity() - out.size() >= more) return;
  // The library doubles a short string's room on its own; this only sets
  // the floor.
  out.reserve(out.size() + more + kRoomAfter);
}

void append_bulk(std::string& out, std::string_view bytes) {
  reserve_room(out, bulk_size(bytes.size()));
  out.push_back('$');
  append_decimal(out, bytes.size());
  out.append("\r\n", 2);
  out.append(bytes);
  out.append("\r\n", 2);
}

void append_array_header(std::string& out, std::size_t count) {
  out.push_back('*');
  append_decimal(out, count);
  out.append("\r\n", 2);
}

std::string encode_command(std::span<const std::string_view> args) {
  std::size_t size = array_header_size(args.size());
  for (auto arg : args) size += bulk_size(arg.size());
  std::string out;
  out.reserve(size);
  append_array_header(out, args.size());
  // The exact total is already reserved, so reserve_room inside append_bulk finds enough capacity
  // each time and never reallocates.
  for (auto arg : args) append_bulk(out, arg);
  return out;
}

}  // namespace kesta::redis
