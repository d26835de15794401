/*
 * Feeds RESP bytes to the parser, whole or cut in many places, and compares the frames it yields
 * as text. parse_pieces plays the connection: it appends a piece to a buffer, feeds the buffer and
 * erases what was consumed, while the parser keeps its unfinished frame between feeds. The same
 * table of valid frames is run singly, joined into one stream and split. The replaced operator new
 * counts the bytes a thread asks for, which lets one test bound what a header may allocate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "redis/resp/parser.hpp"

// Bytes allocated by this thread while counting is on: what a parser
// reserves for bytes that have not arrived shows up here.
namespace {
// Both are per thread, so allocations of other threads don't disturb a count and no locking is
// needed. Counting stays off except around the one feed being measured.
thread_local bool counting_allocations = false;
thread_local std::size_t allocated_bytes = 0;
}  // namespace

// This replaces the allocator of the whole binary, and the default array forms call it too. malloc
// may return null for zero bytes, which would look like a failure here, so one byte is asked for
// instead.
void* operator new(std::size_t size) {
  if (counting_allocations) allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (stable_partition's buffer): every new of the test
// binary must pair with the frees below.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  if (counting_allocations) allocated_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
// Memory from the forms above comes from malloc, so each delete must end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }

namespace kesta::redis {
namespace {

using namespace std::string_literals;

// A compact, exact rendering of a value, so that whole trees compare and
// print readably.
std::string describe(Value const& v) {
  // Describes the elements recursively with a space between them. A map's elements lie flat as
  // key, value, key, value, so two pairs read "%[+first :1 +second #f]".
  auto aggregate = [&v](std::string_view marker) {
    std::string text = std::string(marker) + "[";
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      if (i) text += " ";
      text += describe(v.elements[i]);
    }
    return text + "]";
  };
  switch (v.type) {
    case Type::Nil:
      return "nil";
    case Type::SimpleString:
      return "+" + v.bytes;
    case Type::SimpleError:
      return "-" + v.bytes;
    case Type::Integer:
      return ":" + std::to_string(v.integer);
    case Type::Double: {
      // printf may write a NaN with a sign, so it gets one fixed spelling.
      if (std::isnan(v.number)) return ",nan";
      char buffer[64];
      // Seventeen significant digits tell any two doubles apart, and %g drops trailing zeros:
      // 1.5e10 prints as ",15000000000".
      std::snprintf(buffer, sizeof buffer, ",%.17g", v.number);
      return buffer;
    }
    case Type::Boolean:
      return v.boolean ? "#t" : "#f";
    case Type::BigNumber:
      return "(" + v.bytes;
    case Type::BulkString:
      // PrintToString quotes and escapes, which makes CR, LF and NUL bytes visible in a failure
      // message and keeps an empty string distinct from nil.
      return "$" + testing::PrintToString(v.bytes);
    case Type::BulkError:
      return "!" + v.bytes;
    case Type::Verbatim:
      return "=" + v.bytes;
    case Type::Array:
      return aggregate("*");
    case Type::Map:
      return aggregate("%");
    case Type::Set:
      return aggregate("~");
    case Type::Push:
      return aggregate(">");
  }
  return "?";
}

// After a failure, frames still holds those completed before it, and left stays 0 because the
// count is taken only when the input runs out.
struct Parsed {
  std::vector<std::string> frames;
  bool failed = false;
  std::size_t left = 0;  // bytes never consumed
};

// Feeds `pieces` one after another the way a connection does: append to a
// buffer, take every frame it yields, drop the consumed bytes.
Parsed parse_pieces(std::vector<std::string_view> const& pieces, ParserLimits limits = {}) {
  // One parser serves all the pieces, since it remembers the elements already completed.
  Parser parser(limits);
  Parsed parsed;
  std::string buffer;
  for (auto piece : pieces) {
    buffer.append(piece);
    // A piece can complete several frames or none, so feeding goes on until the parser asks for
    // more bytes.
    for (;;) {
      Value value;
      auto step = parser.feed(buffer, value);
      if (step.status == Parser::Status::Failed) {
        parsed.failed = true;
        EXPECT_FALSE(parser.error().empty());
        EXPECT_TRUE(parser.failed());
        return parsed;
      }
      EXPECT_LE(step.consumed, buffer.size());
      // Consumed bytes are dropped even when no frame is complete. The parser has taken those
      // elements in and expects the next feed to begin right after them.
      buffer.erase(0, step.consumed);
      if (step.status == Parser::Status::NeedMore) break;
      parsed.frames.push_back(describe(value));
    }
  }
  parsed.left = buffer.size();
  return parsed;
}

Parsed parse_whole(std::string_view bytes, ParserLimits limits = {}) {
  return parse_pieces({bytes}, limits);
}

Parsed parse_bytewise(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  // The pieces are views into the caller's bytes, which must outlive the parse.
  for (std::size_t i = 0; i < bytes.size(); ++i) pieces.push_back(bytes.substr(i, 1));
  return parse_pieces(pieces);
}

struct Fixture {
  std::string_view name;
  std::string bytes;
  std::string expected;
};

// Each entry must be exactly one complete frame, because later tests join them and expect one
// frame per entry. Attributes leave no trace in the expected text, streamed forms read like
// counted ones, and both old nulls become nil. A verbatim string loses its format and colon: the
// 15 bytes "txt:Some string" give "Some string". Entries with a NUL byte need the s suffix.
const std::vector<Fixture> kFixtures = {
    {"simple string", "+OK\r\n", "+OK"},
    {"simple error", "-ERR unknown command\r\n", "-ERR unknown command"},
    {"integer", ":-42\r\n", ":-42"},
    {"integer with plus", ":+7\r\n", ":7"},
    {"integer max", ":9223372036854775807\r\n", ":9223372036854775807"},
    {"integer min", ":-9223372036854775808\r\n", ":-9223372036854775808"},
    {"double", ",3.25\r\n", ",3.25"},
    {"double exponent", ",1.5e10\r\n", ",15000000000"},
    {"double negative exponent", ",-2E-3\r\n", ",-0.002"},
    {"double inf", ",inf\r\n", ",inf"},
    {"double -inf", ",-inf\r\n", ",-inf"},
    {"double nan", ",nan\r\n", ",nan"},
    {"boolean true", "#t\r\n", "#t"},
    {"boolean false", "#f\r\n", "#f"},
    {"big number", "(3492890328409238509324850943850943825024385\r\n",
     "(3492890328409238509324850943850943825024385"},
    {"bulk", "$5\r\nhello\r\n", "$\"hello\""},
    {"bulk binary", "$4\r\n\r\n\0\xff\r\n"s, "$\"\\r\\n\\0\\xFF\""},
    {"bulk empty", "$0\r\n\r\n", "$\"\""},
    {"null bulk", "$-1\r\n", "nil"},
    {"null array", "*-1\r\n", "nil"},
    {"null", "_\r\n", "nil"},
    {"bulk error", "!21\r\nSYNTAX invalid syntax\r\n", "!SYNTAX invalid syntax"},
    {"verbatim", "=15\r\ntxt:Some string\r\n", "=Some string"},
    {"verbatim empty payload", "=4\r\nmkd:\r\n", "="},
    {"array", "*3\r\n:1\r\n$1\r\na\r\n_\r\n", "*[:1 $\"a\" nil]"},
    {"empty array", "*0\r\n", "*[]"},
    {"nested array", "*2\r\n*1\r\n+a\r\n*0\r\n", "*[*[+a] *[]]"},
    {"map", "%2\r\n+first\r\n:1\r\n+second\r\n#f\r\n", "%[+first :1 +second #f]"},
    {"map with repeated key", "%2\r\n+k\r\n:1\r\n+k\r\n:2\r\n", "%[+k :1 +k :2]"},
    {"set", "~2\r\n+a\r\n:2\r\n", "~[+a :2]"},
    {"push", ">3\r\n+message\r\n+chan\r\n$2\r\nhi\r\n", ">[+message +chan $\"hi\"]"},
    {"attribute dropped",
     "|1\r\n+key-popularity\r\n%2\r\n$1\r\na\r\n,0.1923\r\n$1\r\nb\r\n,0.0012\r\n"
     "*2\r\n:2039123\r\n:9543892\r\n",
     "*[:2039123 :9543892]"},
    {"attributes nested and inside arrays",
     "*2\r\n|1\r\n+a\r\n|1\r\n+x\r\n+y\r\n+b\r\n:1\r\n|0\r\n:2\r\n", "*[:1 :2]"},
    {"attribute before push", "|1\r\n+a\r\n+b\r\n>1\r\n+p\r\n", ">[+p]"},
    {"streamed string", "$?\r\n;4\r\nHell\r\n;6\r\no worl\r\n;1\r\nd\r\n;0\r\n",
     "$\"Hello world\""},
    {"streamed string empty", "$?\r\n;0\r\n", "$\"\""},
    {"streamed array", "*?\r\n:1\r\n:2\r\n.\r\n", "*[:1 :2]"},
    {"streamed map", "%?\r\n+a\r\n:1\r\n.\r\n", "%[+a :1]"},
    {"streamed empty set", "~?\r\n.\r\n", "~[]"},
    {"streamed nesting", "*?\r\n*?\r\n:1\r\n.\r\n$?\r\n;1\r\nx\r\n;0\r\n*1\r\n_\r\n.\r\n",
     "*[*[:1] $\"x\" *[nil]]"},
};

TEST(Parser, EveryTypeInOneFeed) {
  for (auto const& f : kFixtures) {
    auto parsed = parse_whole(f.bytes);
    ASSERT_FALSE(parsed.failed) << f.name;
    ASSERT_EQ(parsed.frames.size(), 1u) << f.name;
    EXPECT_EQ(parsed.frames[0], f.expected) << f.name;
    EXPECT_EQ(parsed.left, 0u) << f.name;
  }
}

// Joins the entries in table order, the order all_expected() lists their texts in; the two must
// stay in step.
std::string all_fixtures() {
  std::string stream;
  for (auto const& f : kFixtures) stream += f.bytes;
  return stream;
}

std::vector<std::string> all_expected() {
  std::vector<std::string> expected;
  for (auto const& f : kFixtures) expected.push_back(f.expected);
  return expected;
}

TEST(Parser, ManyFramesInOneBuffer) {
  auto parsed = parse_whole(all_fixtures());
  ASSERT_FALSE(parsed.failed);
  EXPECT_EQ(parsed.frames, all_expected());
  EXPECT_EQ(parsed.left, 0u);
}

TEST(Parser, OneByteAtATime) {
  auto parsed = parse_bytewise(all_fixtures());
  ASSERT_FALSE(parsed.failed);
  EXPECT_EQ(parsed.frames, all_expected());
  EXPECT_EQ(parsed.left, 0u);
}

TEST(Parser, EveryTwoWaySplit) {
  auto stream = all_fixtures();
  auto expected = all_expected();
  std::string_view view = stream;
  // The first and last splits leave one piece empty, so a feed with no new bytes is covered as
  // well. Each split parses the whole stream again, so the cost grows with the square of the
  // table's size.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    auto parsed = parse_pieces({view.substr(0, split), view.substr(split)});
    ASSERT_FALSE(parsed.failed) << "split at " << split;
    ASSERT_EQ(parsed.frames, expected) << "split at " << split;
  }
}

TEST(Parser, KeepsCompletedElementsAcrossFeeds) {
  Parser parser;
  Value value;
  auto first = parser.feed("*3\r\n:1\r\n$2\r\nab\r\n$5\r\nhe", value);
  EXPECT_EQ(first.status, Parser::Status::NeedMore);
  // That is 4 bytes for "*3\r\n", 4 for ":1\r\n" and 8 for "$2\r\nab\r\n". The header of the
  // unfinished bulk string is not consumed, so the next feed has to start at "$5" again.
  EXPECT_EQ(first.consumed, 16u);              // the header and both complete elements
  EXPECT_EQ(parser.pending_bulk_bytes(), 5u);  // "llo" and the CRLF

  auto second = parser.feed("$5\r\nhello\r\n+next\r\n", value);
  EXPECT_EQ(second.status, Parser::Status::Frame);
  // 4 bytes of header, 5 of text and 2 of CRLF. A feed stops after one frame, so "+next" stays in
  // the buffer for the following call.
  EXPECT_EQ(second.consumed, 11u);
  EXPECT_EQ(describe(value), "*[:1 $\"ab\" $\"hello\"]");
  EXPECT_EQ(parser.pending_bulk_bytes(), 0u);

  auto third = parser.feed("+next\r\n", value);
  EXPECT_EQ(third.status, Parser::Status::Frame);
  EXPECT_EQ(describe(value), "+next");
  EXPECT_EQ(parser.feed("", value).status, Parser::Status::NeedMore);
}

// nested(2) gives "*1\r\n*1\r\n:1\r\n": depth counts the arrays, not the integer inside them.
std::string nested(std::size_t depth) {
  std::string bytes;
  for (std::size_t i = 0; i < depth; ++i) bytes += "*1\r\n";
  return bytes + ":1\r\n";
}

TEST(Parser, NestingDepthLimit) {
  auto ok = parse_whole(nested(1024));
  ASSERT_FALSE(ok.failed);
  ASSERT_EQ(ok.frames.size(), 1u);
  EXPECT_TRUE(ok.frames[0].starts_with("*[*[*["));

  EXPECT_FALSE(parse_bytewise(nested(1024)).failed);
  EXPECT_TRUE(parse_whole(nested(1025)).failed);
  // A map around 1024 arrays makes 1025 levels, so maps count towards the limit like arrays.
  EXPECT_TRUE(parse_whole(std::string(nested(1024)).insert(0, "%1\r\n+k\r\n")).failed);
  // An empty aggregate past the limit is still too deep.
  std::string deep_empty;
  for (int i = 0; i < 1024; ++i) deep_empty += "*1\r\n";
  EXPECT_TRUE(parse_whole(deep_empty + "*0\r\n").failed);
  // A null at the same place passes, because it opens no level of its own.
  EXPECT_FALSE(parse_whole(deep_empty + "_\r\n").failed);
}

TEST(Parser, MalformedInputFailsAndPoisons) {
  // Several cases sit one step past a value accepted elsewhere: the integers lie just outside the
  // 64-bit range, and 4294967297 is 2^32 + 1 where 2^32 is still taken. The last has no CRLF at
  // all and must fail instead of waiting for more.
  std::vector<std::pair<std::string_view, std::string>> cases = {
      {"bad type byte", "A\r\n"},
      {"inline command", "PING\r\n"},
      {"missing CR", "+OK\n"},
      {"missing CR after length", "$1\n"},
      {"negative length", "$-2\r\n"},
      {"negative count", "*-2\r\n"},
      {"negative push count", ">-1\r\n"},
      {"huge declared bulk", "$4611686018427387904\r\nab"},
      {"non-digit length", "$abc\r\n"},
      {"plus in length", "$+1\r\na\r\n"},
      {"empty length", "*\r\n"},
      {"integer overflow", ":9223372036854775808\r\n"},
      {"integer underflow", ":-9223372036854775809\r\n"},
      {"empty integer", ":\r\n"},
      {"integer with space", ":1 \r\n"},
      {"bulk without CRLF", "$3\r\nabcX\r\n"},
      {"bad boolean", "#x\r\n"},
      {"bad double", ",abc\r\n"},
      {"bad big number", "(12a\r\n"},
      {"null with payload", "_x\r\n"},
      {"short verbatim", "=3\r\ntxt\r\n"},
      {"verbatim without colon", "=5\r\ntxt-x\r\n"},
      {"end marker at top", ".\r\n"},
      {"end marker in counted array", "*2\r\n:1\r\n.\r\n"},
      {"odd streamed map", "%?\r\n+a\r\n.\r\n"},
      {"streamed string without chunk", "$?\r\n:1\r\n"},
      {"negative chunk", "$?\r\n;-1\r\n"},
      {"streamed bulk error", "!?\r\n"},
      {"aggregate above limit", "*4294967297\r\n"},
      {"length line never ends", "$" + std::string(64, '1')},
  };
  for (auto const& [name, bytes] : cases) {
    // Each case needs its own parser, since a failed one stays failed.
    Parser parser;
    Value value;
    auto step = parser.feed(bytes, value);
    EXPECT_EQ(step.status, Parser::Status::Failed) << name;
    EXPECT_TRUE(parser.failed()) << name;
    EXPECT_FALSE(parser.error().empty()) << name;
    // Even a well-formed frame is refused after a failure, so a caller can't carry on with the
    // same parser.
    EXPECT_EQ(parser.feed("+OK\r\n", value).status, Parser::Status::Failed) << name;
    // The same bytes one at a time fail too, at the same fault.
    EXPECT_TRUE(parse_bytewise(bytes).failed) << name;
  }
}

TEST(Parser, BulkLengthLimit) {
  ParserLimits limits;
  // The limit is inclusive: 10 bytes pass, and "$11" fails on its header, before any payload
  // arrives. A streamed string is held to the sum of its chunks: 6 + 4 passes, while 6 + 5 fails
  // at the second chunk's header.
  limits.max_bulk_length = 10;
  EXPECT_FALSE(parse_whole("$10\r\n0123456789\r\n", limits).failed);
  EXPECT_TRUE(parse_whole("$11\r\n", limits).failed);
  EXPECT_FALSE(parse_whole("$?\r\n;6\r\n012345\r\n;4\r\n6789\r\n;0\r\n", limits).failed);
  EXPECT_TRUE(parse_whole("$?\r\n;6\r\n012345\r\n;5\r\n", limits).failed);

  // A header announcing a huge array waits for its elements; it does not
  // allocate them up front.
  Parser parser;
  Value value;
  EXPECT_EQ(parser.feed("*4294967296\r\n", value).status, Parser::Status::NeedMore);
}

// Simple strings, errors and big numbers share one line limit; the line is
// searched once however it is split, and one byte past the limit without
// its CRLF drops the stream.
TEST(Parser, LineLengthLimit) {
  ParserLimits limits;
  // The limit covers the text between the marker and the CRLF, so ten digits fit and eleven don't.
  limits.max_line_length = 10;
  for (char marker : {'+', '-', '('}) {
    std::string const fits = std::string(1, marker) + "1234567890\r\n";
    std::string const over = std::string(1, marker) + "12345678901\r\n";
    EXPECT_FALSE(parse_whole(fits, limits).failed) << marker;
    EXPECT_TRUE(parse_whole(over, limits).failed) << marker;
    // Without the CRLF: waits up to the limit, then fails.
    EXPECT_FALSE(parse_whole(fits.substr(0, 12), limits).failed) << marker;
    // The line above cuts to 12 bytes, the marker, ten digits and a CR, which an LF could still
    // complete. These 13 bytes already hold eleven digits, so no later byte can make the line fit.
    EXPECT_TRUE(parse_whole(over.substr(0, 13), limits).failed) << marker;
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < over.size(); ++i)
      bytewise.push_back(std::string_view(over).substr(i, 1));
    EXPECT_TRUE(parse_pieces(bytewise, limits).failed) << marker;
  }
  Parser parser(limits);
  Value value;
  EXPECT_EQ(parser.feed("+1234567890\r", value).status, Parser::Status::NeedMore);
  // Nothing of an unfinished line was consumed, so the second feed repeats it with one byte more.
  // The X shows that the CR did not end the line, which is now over the limit.
  EXPECT_EQ(parser.feed("+1234567890\rX", value).status, Parser::Status::Failed);
  EXPECT_EQ(parser.error(), "line without CRLF is too long");

  // Number lines keep their short cap whatever the line limit.
  EXPECT_TRUE(parse_whole(":" + std::string(40, '1'), limits).failed);
}

// The default limit, met by a line that grows across many feeds as a
// connection reads it: a line of the limit is one frame, one byte more fails.
TEST(Parser, DefaultLineLimitAcrossFeeds) {
  std::size_t const limit = ParserLimits{}.max_line_length;
  EXPECT_EQ(limit, 8u * 1024 * 1024);
  for (std::size_t length : {limit, limit + 1}) {
    std::string const line = "-" + std::string(length, 'e') + "\r\n";
    std::vector<std::string_view> pieces;
    // Cuts the line into 64 KiB reads. At the limit of 8388608 bytes the line has 8388611 with its
    // marker and CRLF: 128 full pieces and a last one of 3 bytes.
    for (std::size_t at = 0; at < line.size(); at += 65536)
      pieces.push_back(std::string_view(line).substr(at, 65536));
    auto parsed = parse_pieces(pieces);
    EXPECT_EQ(parsed.failed, length > limit) << length;
    EXPECT_EQ(parsed.frames.size(), length > limit ? 0u : 1u) << length;
  }
}

// A resumed search still checks the CR before the LF, wherever the feeds
// were cut.
TEST(Parser, ResumedLineStillNeedsItsCR) {
  // A bare LF fails, a proper CRLF later on doesn't rescue it, and a CR that isn't directly before
  // the LF doesn't count.
  for (std::string_view bytes : {"+abc\n", "+abc\n\r\n", "-ab\rc\n"}) {
    for (std::size_t split = 1; split < bytes.size(); ++split) {
      auto parsed = parse_pieces({bytes.substr(0, split), bytes.substr(split)});
      EXPECT_TRUE(parsed.failed) << bytes << " split at " << split;
    }
  }
  // A CR without an LF after it is part of the text, so the result is "+a\rb". The final CR and LF
  // also arrive in separate pieces.
  auto parsed = parse_pieces({"+a\r", "b\r", "\n"});
  ASSERT_FALSE(parsed.failed);
  EXPECT_EQ(parsed.frames, std::vector<std::string>{"+a\rb"});
}

// Announced sizes reserve nothing: a header of 2^31 elements, or 1024 nested
// ones, followed by the start of a long bulk string, costs only the frames
// themselves, however many bytes are at hand.
TEST(Parser, HeadersReserveNothingAhead) {
  // The bulk string announces 100000 bytes and brings 65536, so it stays unfinished and its bytes
  // are left in the caller's buffer.
  std::string const tail = "$100000\r\n" + std::string(65536, 'x');
  struct Case {
    std::string_view name;
    std::string bytes;
    std::size_t bound;
  };
  std::string nested_headers;
  // 1024 levels is the deepest nesting the parser accepts by default, so this is the costliest
  // chain of headers it can be given.
  for (int i = 0; i < 1024; ++i) nested_headers += "*2147483648\r\n";
  std::vector<Case> const cases = {
      {"array of 2^31", "*2147483648\r\n" + tail, 4096},
      {"map of 2^31 pairs", "%2147483648\r\n" + tail, 4096},
      {"set of 2^31", "~2147483648\r\n" + tail, 4096},
      {"1024 nested", nested_headers + tail, 1024 * 1024},
  };
  for (auto const& c : cases) {
    Parser parser;
    Value value;
    // The count is reset and switched on around the feed alone. The inputs are built before it and
    // the checks run after it, so their own allocations don't show.
    allocated_bytes = 0;
    counting_allocations = true;
    auto step = parser.feed(c.bytes, value);
    counting_allocations = false;
    EXPECT_EQ(step.status, Parser::Status::NeedMore) << c.name;
    // Just the headers are consumed; the unfinished tail has to be fed again.
    EXPECT_EQ(step.consumed, c.bytes.size() - tail.size()) << c.name;
    // The 4096 bound is far below the 65536 payload bytes at hand, so copying the partial string
    // would break it as surely as reserving elements. The nested case allows 1024 bytes for each
    // level.
    EXPECT_LT(allocated_bytes, c.bound) << c.name;
  }
}

// Pushes come out as frames of their own, in order of arrival among the replies, so telling them
// apart by type is left to the caller.
TEST(Parser, PushFramesInterleaveWithReplies) {
  auto parsed =
      parse_bytewise(">2\r\n+invalidate\r\n*1\r\n$1\r\nk\r\n:1\r\n>1\r\n+x\r\n$1\r\nv\r\n");
  ASSERT_FALSE(parsed.failed);
  EXPECT_EQ(parsed.frames,
            (std::vector<std::string>{">[+invalidate *[$\"k\"]]", ":1", ">[+x]", "$\"v\""}));
}

}  // namespace
}  // namespace kesta::redis
