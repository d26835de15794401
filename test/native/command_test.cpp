/*
 * Builds commands argument by argument and compares their encoded bytes and computed slots with
 * literals, so framing, number formatting and hashing are checked without a server. A command
 * carries its name, its encoded arguments, a possible refusal and the slot of a marked key, and
 * the chained calls add to that one object. The last test calls key_slot directly, on which
 * routing by key rests.
 */
#include "redis/command.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kesta::redis {
namespace {

TEST(Command, EncodesEveryArgumentKindAsBulkStrings) {
  Command command("ZADD");
  command.key("z")
      .arg(std::int64_t{-12})
      .arg(7)
      .arg_double(0.1)
      .arg_double(2.5e-2)
      .arg("m")
      .arg_unsigned(42);
  // The name counts as an argument: ZADD plus the seven appended values gives 8, the number in the
  // leading *8.
  EXPECT_EQ(command.argc(), 8u);
  EXPECT_EQ(command.name(), "ZADD");
  EXPECT_EQ(command.encode(),
            "*8\r\n$4\r\nZADD\r\n$1\r\nz\r\n$3\r\n-12\r\n$1\r\n7\r\n$3\r\n0.1\r\n$5\r\n0.025\r\n"
            "$1\r\nm\r\n$2\r\n42\r\n");
  EXPECT_FALSE(command.refusal());
  EXPECT_FALSE(command.blocking());
}

TEST(Command, DoublesAreShortestPositional) {
  auto encoded = [](double d) {
    Command c("X");
    c.arg_double(d);
    return c.encode();
  };
  EXPECT_EQ(encoded(5.0), "*2\r\n$1\r\nX\r\n$1\r\n5\r\n");
  EXPECT_EQ(encoded(std::numeric_limits<double>::infinity()), "*2\r\n$1\r\nX\r\n$3\r\ninf\r\n");
  EXPECT_EQ(encoded(std::numeric_limits<double>::quiet_NaN()), "*2\r\n$1\r\nX\r\n$3\r\nNaN\r\n");
}

TEST(Command, EncodeToAppends) {
  std::string out = "*1\r\n$4\r\nPING\r\n";
  Command("GET").key("k").encode_to(out);
  EXPECT_EQ(out, "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
}

TEST(Command, UnsignedAtOrAbove2To63Minus1IsRefused) {
  struct Case {
    std::uint64_t value;
    bool refused;
  };
  // The boundary is 2^63-1 itself: 9223372036854775806 is the largest value encoded, one more is
  // refused. A refusal is kept in the command rather than thrown, so a caller has to look at it
  // before sending.
  for (auto [value, refused] :
       {Case{0, false}, Case{9223372036854775806ULL, false}, Case{9223372036854775807ULL, true},
        Case{9223372036854775808ULL, true},
        Case{std::numeric_limits<std::uint64_t>::max(), true}}) {
    Command command("XREADGROUP");
    command.arg("COUNT").arg_unsigned(value);
    ASSERT_EQ(command.refusal().has_value(), refused) << value;
    if (refused) {
      EXPECT_EQ(command.refusal()->kind, ErrorKind::Unknown);
      EXPECT_EQ(command.refusal()->message(), "Unknown Error: Unsigned integer too large.");
    } else {
      auto digits = std::to_string(value);
      auto tail = "$" + std::to_string(digits.size()) + "\r\n" + digits + "\r\n";
      EXPECT_TRUE(command.encode().ends_with(tail)) << command.encode();
    }
  }
}

TEST(Command, LastMarkedKeyRoutes) {
  Command none("FUNCTION");
  none.arg("LOAD");
  EXPECT_FALSE(none.slot());

  Command command("FCALL");
  // The trailing 123456789 is added with arg, so it does not route although its text equals the
  // first key; the second key call wins.
  command.arg("f").arg(2).key("123456789").key("{user1000}.x").arg("123456789");
  EXPECT_EQ(command.slot(), key_slot("user1000"));
  EXPECT_TRUE(command.mark_blocking().blocking());
}

TEST(KeySlot, KnownVectorsAndHashTags) {
  struct Case {
    std::string_view key;
    std::uint16_t slot;
  };
  // The last key holds a zero byte, so its length of 5 is given explicitly; a plain literal would
  // end after the first byte.
  for (auto [key, slot] : {
           Case{"123456789", 12739},  // CRC16 0x31C3
           Case{"", 0},
           Case{"foo", 12182},
           Case{"user1000", 3443},
           Case{"{user1000}.following", 3443},
           Case{"{user1000}.followers", 3443},
           Case{"foo{}{bar}", 8363},     // empty tag: the whole key
           Case{"foo{{bar}}zap", 4015},  // hashes "{bar"
           Case{"foo{bar}{zap}", 5061},  // first tag only
           Case{"{unclosed", 470},
           Case{std::string_view("\xff\x00{\x01}", 5), 4129},
       }) {
    EXPECT_EQ(key_slot(key), slot) << key;
  }
}

}  // namespace
}  // namespace kesta::redis
