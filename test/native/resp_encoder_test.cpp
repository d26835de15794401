#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "redis/resp/encoder.hpp"

namespace kesta::redis {
namespace {

struct DoubleCase {
  double value;
  std::string_view text;
};

class FormatDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDouble, ShortestPositional) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatDouble,
    testing::Values(DoubleCase{0.1, "0.1"}, DoubleCase{2.5e-2, "0.025"}, DoubleCase{5.0, "5"},
                    DoubleCase{-2.5, "-2.5"}, DoubleCase{1e-7, "0.0000001"}, DoubleCase{1.5, "1.5"},
                    DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"},
                    DoubleCase{1e21, "1000000000000000000000"},
                    DoubleCase{9007199254740993.0, "9007199254740992"},
                    DoubleCase{0.30000000000000004, "0.30000000000000004"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    DoubleCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"}));

TEST(FormatDouble, ExtremesReadBackWithoutExponent) {
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::denorm_min(), 1e300, 123456.789e-200}) {
    auto text = format_double(d);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

class FormatNumber : public testing::TestWithParam<DoubleCase> {};

TEST_P(FormatNumber, IntegralValuesSaturate) {
  EXPECT_EQ(format_number(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatNumber,
    testing::Values(DoubleCase{5.0, "5"}, DoubleCase{-0.0, "0"}, DoubleCase{1.5, "1.5"},
                    DoubleCase{-3.25, "-3.25"}, DoubleCase{1e-7, "0.0000001"},
                    DoubleCase{1e300, "9223372036854775807"},
                    DoubleCase{-1e300, "-9223372036854775808"},
                    DoubleCase{9223372036854775808.0, "9223372036854775807"},
                    DoubleCase{-9223372036854775808.0, "-9223372036854775808"},
                    DoubleCase{9007199254740993.0, "9007199254740992"}, DoubleCase{-42.0, "-42"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"}));

TEST(FormatInteger, Extremes) {
  EXPECT_EQ(format_integer(0), "0");
  EXPECT_EQ(format_integer(-17), "-17");
  EXPECT_EQ(format_integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(format_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(EncodeCommand, ArraysOfBulkStrings) {
  std::vector<std::string_view> args{"SET", "k", std::string_view("a\0\r\n", 4), ""};
  using namespace std::string_literals;
  EXPECT_EQ(encode_command(args), "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n$0\r\n\r\n"s);
  EXPECT_EQ(encode_command({}), "*0\r\n");

  std::string out = "x";
  append_array_header(out, 12);
  append_bulk(out, "hello");
  EXPECT_EQ(out, "x*12\r\n$5\r\nhello\r\n");
}

}  // namespace
}  // namespace kesta::redis
