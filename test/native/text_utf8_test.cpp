/*
 * Holds three functions on the same bytes to one another: is_utf8 is true exactly where utf8_error
 * has nothing to report, and repair_utf8 then returns the text unchanged. For bad input the error
 * describes only the first bad sequence, while the repair puts one U+FFFD in place of each bad
 * byte. Conversion from UTF-16 uses the same mark for a surrogate without its partner.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "redis/text/utf8.hpp"

namespace kesta::redis::text {
namespace {

TEST(Utf8, ValidityErrorAndRepairAgree) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> error;
    std::string repaired;
  };
  std::string const fffd = "\xEF\xBF\xBD";
  // E2 82 followed by x is reported as one sequence of 2 bytes, yet repaired with two marks. A
  // sequence cut off by the end of the text is called incomplete instead.
  Case const cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii longer than eight bytes", std::nullopt, "plain ascii longer than eight bytes"},
      {"caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", std::nullopt, "\xe2\x82\xac and \xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", std::nullopt, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {std::string_view("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
      {"\xff\xfe", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0", fffd},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},  // overlong
      {"a\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 1",
       "a" + fffd + fffd + fffd},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       fffd + fffd + fffd},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", fffd + fffd + "x"},
      {"abcdefgh\xc3", "incomplete utf-8 byte sequence from index 8", "abcdefgh" + fffd},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0", fffd + fffd + fffd},
  };
  for (auto const& c : cases) {
    std::string const shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(is_utf8(c.bytes), !c.error.has_value()) << shown;
    EXPECT_EQ(utf8_error(c.bytes), c.error) << shown;
    EXPECT_EQ(repair_utf8(c.bytes), c.repaired) << shown;
  }
}

TEST(Utf8, FromUtf16) {
  EXPECT_EQ(utf16_to_utf8(u"caf\u00e9 \u20ac"), "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
  std::u16string lone = u"a";
  lone.push_back(char16_t{0xD800});
  lone.push_back(u'b');
  EXPECT_EQ(utf16_to_utf8(lone),
            "a\xEF\xBF\xBD"
            "b");
  // The other half: a low surrogate with no high one before it.
  std::u16string trailing(1, char16_t{0xDC00});
  EXPECT_EQ(utf16_to_utf8(trailing), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kesta::redis::text
