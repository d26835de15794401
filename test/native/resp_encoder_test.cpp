/*
 * Checks the bytes a command is encoded to, the sizes computed for them beforehand, and how often
 * a long argument is copied. The sizes matter to the copying: a buffer reserved from them must
 * hold the whole command. Copies are seen indirectly, by the string's capacity and address.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "redis/client.hpp"
#include "redis/resp/encoder.hpp"

namespace kesta::redis {
namespace {

TEST(EncodeCommand, ArraysOfBulkStrings) {
  // The explicit length keeps the NUL byte inside the argument; without it the view would end
  // there.
  std::vector<std::string_view> args{"SET", "k", std::string_view("a\0\r\n", 4), ""};
  using namespace std::string_literals;
  EXPECT_EQ(encode_command(args), "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n$0\r\n\r\n"s);
  EXPECT_EQ(encode_command({}), "*0\r\n");

  std::string out = "x";
  append_array_header(out, 12);
  append_bulk(out, "hello");
  EXPECT_EQ(out, "x*12\r\n$5\r\nhello\r\n");
}

TEST(EncodeCommand, SizesMatchWhatIsAppended) {
  // Lengths sit on both sides of a new digit: 9 bytes encode to 15, but 10 encode to 17.
  for (std::size_t length : {0, 1, 9, 10, 99, 100, 65535, 1000000}) {
    std::string out;
    append_bulk(out, std::string(length, 'x'));
    EXPECT_EQ(bulk_size(length), out.size()) << length;
    out.clear();
    append_array_header(out, length);
    EXPECT_EQ(array_header_size(length), out.size()) << length;
  }
}

// A long argument is copied once into room reserved for the whole command:
// neither its CRLF nor a short command after it (EXEC) moves it again.
TEST(EncodeCommand, ALongArgumentIsCopiedOnce) {
  std::string const value(8 << 20, 'v');
  std::size_t const encoded =
      array_header_size(3) + bulk_size(3) + bulk_size(1) + bulk_size(value.size());
  RawCall one;
  one.add({"SET", "k", value});
  EXPECT_EQ(one.commands.size(), encoded);
  // Growth by doubling would leave far more spare room than 1024 bytes.
  EXPECT_LT(one.commands.capacity(), encoded + 1024);

  RawCall transaction;
  transaction.add("MULTI");
  transaction.add({"SET", "k", value});
  char const* const placed = transaction.commands.data();
  transaction.add("EXEC");
  EXPECT_EQ(transaction.commands.data(), placed);
  EXPECT_EQ(transaction.command_count, 3u);
  EXPECT_EQ(transaction.commands.substr(transaction.commands.size() - 14), "*1\r\n$4\r\nEXEC\r\n");

  std::string out;
  append_bulk(out, value);
  EXPECT_LT(out.capacity(), value.size() + 1024);
}

}  // namespace
}  // namespace kesta::redis
