#include "forms/score_range.hpp"

#include <variant>

#include "redis/text/number.hpp"

namespace kesta::forms {

namespace {

redis::Error parse_failure(char const* message) {
  return redis::Error{redis::ErrorKind::Parse, message};
}

// A score as sent: a number, +inf / -inf, or a text bound. Text that the
// server would not read as a bound on its own becomes an inclusive one.
std::string bound(OptionValue const& value) {
  if (auto const* number = std::get_if<double>(&value)) return redis::text::format_double(*number);
  auto const& text = std::get<std::string>(value);
  if (text == "+inf" || text == "-inf" || text == "+" || text == "-") return text;
  if (!text.empty() && (text.front() == '(' || text.front() == '[')) return text;
  return "[" + text;
}

redis::Result<std::int64_t> integer(OptionValue const& value) {
  if (auto const* number = std::get_if<double>(&value))
    return redis::text::saturate_to_int64(*number);
  return parse_int64(std::get<std::string>(value));
}

OptionValue const* find(std::unordered_map<std::string, OptionValue> const& options,
                        std::string const& name) {
  auto const found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

}  // namespace

redis::Result<std::int64_t> parse_int64(std::string_view text) {
  if (auto value = redis::text::parse_int64(text)) return *value;
  if (text.empty()) return parse_failure("cannot parse integer from empty string");
  // Which fault comes first, reading left to right: a digit too many for 64
  // bits, or a character that is not a digit.
  std::size_t const sign = text[0] == '+' || text[0] == '-' ? 1 : 0;
  std::size_t digits = sign;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == sign || redis::text::parse_int64(text.substr(0, digits)))
    return parse_failure("invalid digit found in string");
  if (text[0] == '-') return parse_failure("number too small to fit in target type");
  return parse_failure("number too large to fit in target type");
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
  if (limit.count != -1 || limit.offset != 0) range.limit = limit;
  return range;
}

}  // namespace kesta::forms
