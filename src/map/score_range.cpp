/*
 * Turns the options object of a sorted-set range call into a ScoreRange: two bounds as text and an
 * optional LIMIT. score_range looks up each key, and a missing one leaves the field's default.
 * limit and offset may be numbers, which are truncated, or text, which goes through the strict
 * parse_int64, whose error ends the read. Keys other than min, max, limit and offset are passed
 * over.
 */
#include "src/map/score_range.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "redis/resp/encoder.hpp"

namespace kesta::map {

namespace {

redis::Error parse_failure(char const* message) {
  return redis::Error{redis::ErrorKind::Parse, message};
}

// A score as sent: a number, +inf / -inf, or a text bound. Text that the
// server would not read as a bound on its own becomes an inclusive one.
std::string bound(OptionValue const& value) {
  if (auto const* number = std::get_if<double>(&value)) return redis::format_double(*number);
  auto const& text = std::get<std::string>(value);
  if (text == "+inf" || text == "-inf" || text == "+" || text == "-") return text;
  if (!text.empty() && (text.front() == '(' || text.front() == '[')) return text;
  return "[" + text;
}

// Truncated toward zero; out-of-range values saturate and NaN gives 0.
std::int64_t truncate(double number) {
  // 2^63 is exact as a double while the largest int64 is not, so the test is >=; casting a value
  // outside the range would be undefined.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(number)) return 0;
  if (number >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (number <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

redis::Result<std::int64_t> integer(OptionValue const& value) {
  if (auto const* number = std::get_if<double>(&value)) return truncate(*number);
  return parse_int64(std::get<std::string>(value));
}

OptionValue const* find(std::unordered_map<std::string, OptionValue> const& options,
                        std::string const& name) {
  auto const found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

}  // namespace

redis::Result<std::int64_t> parse_int64(std::string_view text) {
  // After one optional sign the whole text must be digits: ` 5`, `5.0` and `+` fail.
  if (text.empty()) return parse_failure("cannot parse integer from empty string");
  bool negative = false;
  std::size_t at = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    at = 1;
    if (text.size() == 1) return parse_failure("invalid digit found in string");
  }
  // Accumulated toward the sign, so that the most negative value fits.
  std::int64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; at < text.size(); ++at) {
    char const c = text[at];
    if (c < '0' || c > '9') return parse_failure("invalid digit found in string");
    int const digit = c - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero:
      // at -922337203685477580 the digit 8 passes and gives the minimum, while 9 fails.
      if (value < (kMin + digit) / 10)
        return parse_failure("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10)
        return parse_failure("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

redis::Result<ScoreRange> score_range(OptionMap const& options) {
  ScoreRange range;
  if (!options) return range;
  if (auto const* min = find(*options, "min")) range.min = bound(*min);
  if (auto const* max = find(*options, "max")) range.max = bound(*max);
  Limit limit;
  if (auto const* count = find(*options, "limit")) {
    auto parsed = integer(*count);
    if (!parsed) return std::move(parsed).error();
    limit.count = parsed.value();
  }
  if (auto const* offset = find(*options, "offset")) {
    auto parsed = integer(*offset);
    if (!parsed) return std::move(parsed).error();
    limit.offset = parsed.value();
  }
  // An offset of 5 alone sets the LIMIT, and so does a limit of 0; a limit of -1 with offset 0
  // leaves it out.
  if (limit.count != -1 || limit.offset != 0) range.limit = limit;
  return range;
}

}  // namespace kesta::map
