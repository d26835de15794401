/*
 * Fixes how numbers are read from text and written back. The parsers take the whole text or give
 * nullopt, and differ in what they let in: parse_decimal accepts no plus sign and no words,
 * parse_double adds a plus and the infinities, parse_int64 takes a plus but no fraction. On the
 * way out, format_double writes the shortest digits that identify the double, without an exponent,
 * while format_number holds integral values within the int64 range. Most checks are tables of
 * cases, and the round trip reads back through strtod, independently of the parsers tested here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "redis/text/number.hpp"

namespace kesta::redis::text {
namespace {

TEST(ParseDecimal, ReadsWholeDecimalNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Digits may be missing on one side of the point (".5", "5."), but not after an exponent mark
  // ("1e"). Spaces, hex and the words inf and nan are refused, although strtod would take them.
  Case const cases[] = {
      {"2.5", 2.5},
      {"-0.025", -0.025},
      {"7", 7.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"-1e+2", -100.0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e", std::nullopt},
      {"1.5.2", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

// Out of range is not a failure: too large gives an infinity of the same sign, too small gives
// zero, and neither gives nullopt.
TEST(ParseDecimal, BeyondTheRangeOfADoubleGivesTheNearestValue) {
  EXPECT_EQ(parse_decimal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("-1e400"), -std::numeric_limits<double>::infinity());
  auto const tiny = parse_decimal("1e-400");
  // An empty optional must stop the test here, before it is dereferenced below.
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
}

TEST(ParseDouble, InfinitiesAndAPlusSign) {
  auto const inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(parse_double("inf"), inf);
  EXPECT_EQ(parse_double("+inf"), inf);
  EXPECT_EQ(parse_double("-inf"), -inf);
  EXPECT_EQ(parse_double("+2.5"), 2.5);
  // Just one sign is allowed. Dropping the plus and parsing the rest would wrongly read this as
  // -2.5.
  EXPECT_EQ(parse_double("+-2.5"), std::nullopt);
  EXPECT_EQ(parse_double("++2"), std::nullopt);
  EXPECT_EQ(parse_double("+"), std::nullopt);
  EXPECT_EQ(parse_double("nan"), std::nullopt);
}

TEST(ParseInt64, SignDigitsAndSixtyFourBits) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // The negative side reaches one further than the positive, so 9223372036854775808 fits only with
  // a minus. Leading zeros do not count towards the range: the text for 42 has more than the 19
  // digits of the largest value, so length alone cannot decide overflow.
  Case const cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"00000000000000000000042", 42},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_int64(c.text), c.expected) << "'" << c.text << "'";
}

TEST(SaturateToInt64, TruncatesAndHoldsTheRange) {
  EXPECT_EQ(saturate_to_int64(1.9), 1);
  EXPECT_EQ(saturate_to_int64(-1.9), -1);
  // This double is 2^63, one above the largest int64. A plain cast would be undefined behaviour
  // here, as it would for -1e300 and NaN below.
  EXPECT_EQ(saturate_to_int64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_to_int64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_to_int64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_to_int64(std::numeric_limits<double>::quiet_NaN()), 0);
}

struct DoubleCase {
  double value;
  std::string text;
};

// Spells out long runs of zeros by count, so the expected texts stay readable.
std::string zeros(std::size_t count) { return std::string(count, '0'); }

class FormatDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDouble, ShortestDigitsWrittenPositionally) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// Shortest digits means that 2^63 prints as 9223372036854776000: 16 digits already identify the
// double, and zeros fill the rest. 9007199254740993 is no double at all; the literal itself rounds
// to ...992. Negative zero keeps its sign, NaN does not.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDouble,
    testing::Values(DoubleCase{0.1, "0.1"}, DoubleCase{2.5e-2, "0.025"}, DoubleCase{5.0, "5"},
                    DoubleCase{-2.5, "-2.5"}, DoubleCase{1e-7, "0.0000001"}, DoubleCase{1.5, "1.5"},
                    DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{1e21, "1" + zeros(21)},
                    DoubleCase{1e300, "1" + zeros(300)}, DoubleCase{-1e300, "-1" + zeros(300)},
                    DoubleCase{9007199254740993.0, "9007199254740992"},
                    DoubleCase{9007199254740994.0, "9007199254740994"},
                    DoubleCase{9223372036854775808.0, "9223372036854776000"},
                    DoubleCase{0.30000000000000004, "0.30000000000000004"},
                    DoubleCase{123.456, "123.456"},
                    DoubleCase{std::numeric_limits<double>::max(),
                               "17976931348623157" + zeros(292)},
                    DoubleCase{std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    DoubleCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"}));

TEST(FormatDouble, EveryTextReadsBackWithoutExponent) {
  // The extremes matter most: without an exponent, max takes 309 digits and denorm_min 324 decimal
  // places.
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   1e300, 123456.789e-200, 1.0 / 3.0, -2.0 / 3.0, 4.35, 1e22, 1e23}) {
    auto text = format_double(d);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Compared exactly, not within a tolerance: one digit too few would read back as a
    // neighbouring double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

class FormatNumber : public testing::TestWithParam<DoubleCase> {};

TEST_P(FormatNumber, IntegralValuesSaturate) {
  EXPECT_EQ(format_number(GetParam().value), GetParam().text);
}

// Here integral values are clamped, so 1e300 becomes the largest int64 and -0.0 loses its sign,
// unlike in format_double. Infinities are not clamped but stay "inf" and "-inf", and fractions
// keep their shortest digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatNumber,
    testing::Values(DoubleCase{5.0, "5"}, DoubleCase{-0.0, "0"}, DoubleCase{1.5, "1.5"},
                    DoubleCase{-3.25, "-3.25"}, DoubleCase{1e-7, "0.0000001"},
                    DoubleCase{1e300, "9223372036854775807"},
                    DoubleCase{-1e300, "-9223372036854775808"},
                    DoubleCase{9223372036854775808.0, "9223372036854775807"},
                    DoubleCase{-9223372036854775808.0, "-9223372036854775808"},
                    DoubleCase{9007199254740993.0, "9007199254740992"}, DoubleCase{-42.0, "-42"},
                    DoubleCase{std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"}));

TEST(FormatInteger, Extremes) {
  EXPECT_EQ(format_integer(0), "0");
  EXPECT_EQ(format_integer(-17), "-17");
  EXPECT_EQ(format_integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  // The smallest value has no positive counterpart in int64, so a formatter that negates first
  // would overflow.
  EXPECT_EQ(format_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace kesta::redis::text
