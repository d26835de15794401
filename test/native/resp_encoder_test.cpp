/*
 * Compares encoded RESP commands byte for byte, encoded whole or appended to a string.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "redis/resp/encoder.hpp"

namespace kesta::redis {
namespace {

TEST(EncodeCommand, ArraysOfBulkStrings) {
  std::vector<std::string_view> args{"SET", "k", std::string_view("a\0\r\n", 4), ""};
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the literal, where a plain C string would end.
  EXPECT_EQ(encode_command(args), "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n$0\r\n\r\n"s);
  EXPECT_EQ(encode_command({}), "*0\r\n");

  std::string out = "x";
  append_array_header(out, 12);
  append_bulk(out, "hello");
  EXPECT_EQ(out, "x*12\r\n$5\r\nhello\r\n");
}

}  // namespace
}  // namespace kesta::redis
