#include "redis/resp/encoder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kesta::redis {

namespace {

// The longest fixed form of a double: 5e-324 has 324 fractional digits, and
// DBL_MAX has 309 integral ones.
constexpr std::size_t kDoubleBuffer = 400;

void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 24> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  out.append(buffer.data(), end);
}

}  // namespace

std::string format_integer(std::int64_t value) {
  std::array<char, 24> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  return std::string(buffer.data(), end);
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision is the shortest round-trip form.
  std::array<char, kDoubleBuffer> buffer;
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  (void)ec;
  return std::string(buffer.data(), end);
}

std::string format_number(double value) {
  if (std::isfinite(value) && value - std::trunc(value) == 0.0) {
    // 2^63 is exactly representable; everything at or beyond it saturates.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    std::int64_t integral;
    if (value >= kTwoTo63) {
      integral = std::numeric_limits<std::int64_t>::max();
    } else if (value <= -kTwoTo63) {
      integral = std::numeric_limits<std::int64_t>::min();
    } else {
      integral = static_cast<std::int64_t>(value);  // -0 becomes 0 here
    }
    return format_integer(integral);
  }
  return format_double(value);
}

void append_bulk(std::string& out, std::string_view bytes) {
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
  std::size_t size = 16;
  for (auto arg : args) size += arg.size() + 24;
  std::string out;
  out.reserve(size);
  append_array_header(out, args.size());
  for (auto arg : args) append_bulk(out, arg);
  return out;
}

}  // namespace kesta::redis
