#include "redis/resp/decimal.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace kesta::redis {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?digits[.digits][(e|E)[+-]digits], with at least one digit in the
// mantissa: the grammar both readers below agree on.
bool well_formed(std::string_view text) {
  std::size_t i = 0;
  auto const n = text.size();
  if (i < n && text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!well_formed(text)) return std::nullopt;
#if defined(__cpp_lib_to_chars)
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
#endif
  // Out of range, or a standard library without floating-point from_chars
  // (older libc++, as in the Android NDK): the text is already checked, and
  // the C locale's decimal point is the only one this process uses.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace kesta::redis
