/*
 * Checks that parse_decimal takes a text only when the whole of it is a decimal number, and that
 * exponents beyond a double's range still give a value, infinity or zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "redis/resp/decimal.hpp"

namespace {

using kesta::redis::parse_decimal;

TEST(Decimal, ReadsWholeDecimalNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  Case const cases[] = {
      {"2.5", 2.5},     {"-0.025", -0.025}, {"7", 7.0},        {".5", 0.5},
      {"5.", 5.0},      {"1e3", 1000.0},    {"1E-2", 0.01},    {"-1e+2", -100.0},
      {"", std::nullopt}, {"-", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e", std::nullopt}, {"1.5.2", std::nullopt},
  };
  for (auto const& c : cases) {
    // Whole optionals are compared, so a refusal differs from a parsed zero.
    EXPECT_EQ(parse_decimal(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

TEST(Decimal, BeyondTheRangeOfADoubleGivesTheNearestValue) {
  EXPECT_EQ(parse_decimal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("-1e400"), -std::numeric_limits<double>::infinity());
  auto const tiny = parse_decimal("1e-400");
  // Stops the test on an empty optional, before the dereference below.
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
}

}  // namespace
