// A typed call's parser skips the parts of a reply its coercion cannot use:
// the result (or error) must be the one the whole reply gives, and a hostile
// reply of the wrong shape must cost no memory while it arrives.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "adapter/coerce.hpp"
#include "redis/resp/parser.hpp"
#include "redis/wire/multiplexer.hpp"
#include "test/native/coerce_render.hpp"

namespace kesta::adapter {
namespace {

using redis::Parser;
using redis::ReplyShape;

// A typed call's reply as it reaches the caller: parsed in `shape` (fed
// `split` bytes at a time), failed by a nested error, then coerced.
template <auto Coerce>
std::string outcome(std::string const& bytes, ReplyShape shape, std::size_t split) {
  Parser parser;
  parser.expect(shape);
  redis::Value value;
  std::string buffer;
  for (std::size_t at = 0; at < bytes.size(); at += split) {
    buffer.append(bytes, at, split);
    auto step = parser.feed(buffer, value);
    if (step.status == Parser::Status::Failed) return "protocol " + parser.error();
    buffer.erase(0, step.consumed);
    if (step.status == Parser::Status::Frame) break;
  }
  return testing_render::coerced<Coerce>(std::move(value));
}

// Replies of every shape, with errors hidden at every depth.
std::vector<std::string> const kReplies = {
    "$3\r\nabc\r\n",
    ":7\r\n",
    "_\r\n",
    "*0\r\n",
    "%0\r\n",
    "*1\r\n$2\r\n12\r\n",
    "*1\r\n*1\r\n$2\r\n12\r\n",
    "*1\r\n*2\r\n:1\r\n:2\r\n",
    "*2\r\n$1\r\na\r\n,1.5\r\n",
    "*2\r\n*2\r\n$1\r\na\r\n,1.5\r\n*2\r\n$1\r\nb\r\n:2\r\n",
    "*2\r\n*3\r\n$1\r\na\r\n:1\r\n:2\r\n*2\r\n$1\r\nb\r\n:2\r\n",
    "*3\r\n$1\r\na\r\n*2\r\n:1\r\n:2\r\n~1\r\n_\r\n",
    "*2\r\n*1\r\n*0\r\n*1\r\n%1\r\n+k\r\n+v\r\n",
    "%1\r\n+k\r\n*2\r\n:1\r\n:2\r\n",
    "~3\r\n:1\r\n:2\r\n:3\r\n",
    "*3\r\n:1\r\n-ERR inside\r\n:2\r\n",
    "*2\r\n*2\r\n:1\r\n!5\r\nERR x\r\n-ERR second\r\n",
    "*2\r\n:1\r\n*2\r\n-ERR deep\r\n*1\r\n-ERR deeper\r\n",
    "*?\r\n:1\r\n:2\r\n.\r\n",
    "*?\r\n$1\r\n7\r\n.\r\n",
    "*?\r\n-ERR first\r\n:2\r\n:3\r\n.\r\n",
    "*?\r\n:1\r\n*1\r\n:2\r\n-ERR late\r\n.\r\n",
    "*2\r\n*?\r\n:1\r\n:2\r\n:3\r\n.\r\n%?\r\n+k\r\n+v\r\n.\r\n",
    "*1\r\n*?\r\n:1\r\n-ERR streamed\r\n.\r\n",
    "*2\r\n$?\r\n;2\r\nab\r\n;0\r\n*1\r\n$?\r\n;1\r\nc\r\n;0\r\n",
    "*2\r\n|1\r\n+a\r\n*2\r\n:1\r\n-ERR in attribute\r\n:1\r\n:2\r\n",
    "*3\r\n%?\r\n+a\r\n:1\r\n.\r\n=7\r\ntxt:abc\r\n(123\r\n",
};

template <auto Coerce>
void expect_same_outcomes(std::string_view name) {
  constexpr ReplyShape shape = reply_shape_of<Coerce>();
  static_assert(shape != ReplyShape::Any);
  for (std::string const& bytes : kReplies) {
    std::string const whole = outcome<Coerce>(bytes, ReplyShape::Any, bytes.size());
    for (std::size_t split : {bytes.size(), std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(outcome<Coerce>(bytes, shape, split), whole)
          << name << " of " << testing::PrintToString(bytes) << " split " << split;
    }
  }
}

TEST(ReplyShape, SkippedPartsCoerceAsTheWholeReply) {
  expect_same_outcomes<&to_nothing>("to_nothing");
  expect_same_outcomes<&to_text>("to_text");
  expect_same_outcomes<&to_optional_text>("to_optional_text");
  expect_same_outcomes<&to_int64>("to_int64");
  expect_same_outcomes<&to_count>("to_count");
  expect_same_outcomes<&to_double>("to_double");
  expect_same_outcomes<&to_optional_double>("to_optional_double");
  expect_same_outcomes<&to_bool>("to_bool");
  expect_same_outcomes<&to_optional_bool>("to_optional_bool");
  expect_same_outcomes<&to_bytes>("to_bytes");
  expect_same_outcomes<&to_doubly_optional_bytes>("to_doubly_optional_bytes");
  expect_same_outcomes<&to_optional_text_list>("to_optional_text_list");
  expect_same_outcomes<&to_bytes_list>("to_bytes_list");
  expect_same_outcomes<&to_bool_list>("to_bool_list");
  expect_same_outcomes<&to_scored_members>("to_scored_members");
}

TEST(ReplyShape, LimitsHoldInSkippedParts) {
  // Depth, malformed bytes and a map without its value fail as they do
  // when the reply is built.
  std::string deep;
  for (int i = 0; i < 1025; ++i) deep += "*2\r\n";
  std::vector<std::string> const bad = {deep, "*2\r\n:1\r\n:x\r\n", "*2\r\n%?\r\n+k\r\n.\r\n:1\r\n",
                                        "*3\r\n$2\r\nabc\r\n"};
  for (std::string const& bytes : bad) {
    for (ReplyShape shape : {ReplyShape::Any, ReplyShape::Scalar}) {
      EXPECT_TRUE(outcome<&to_bytes>(bytes, shape, bytes.size()).starts_with("protocol "))
          << testing::PrintToString(bytes);
    }
  }
}

// Bytes the allocator holds for the program, mapped blocks included.
std::size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// `header` (an array announced with 2^31 elements, or streamed), then `count`
// small integers fed in 64 KiB reads as a connection does. Returns the
// growth of the heap.
std::size_t heap_growth_of_hostile_reply(ReplyShape shape, std::string_view header,
                                         std::size_t count) {
  std::string chunk;
  for (std::size_t i = 0; i < 65536 / 4; ++i) chunk += ":1\r\n";
  Parser parser;
  parser.expect(shape);
  redis::Value value;
  std::size_t const before = heap_in_use();
  EXPECT_EQ(parser.feed(header, value).status, Parser::Status::NeedMore);
  std::size_t peak = 0;
  for (std::size_t sent = 0; sent < count; sent += chunk.size() / 4) {
    auto step = parser.feed(chunk, value);
    EXPECT_EQ(step.status, Parser::Status::NeedMore);
    EXPECT_EQ(step.consumed, chunk.size());
    peak = std::max(peak, heap_in_use());
  }
  return peak > before ? peak - before : 0;
}

TEST(ReplyShape, HostileReplyOfTheWrongShapeCostsNoMemory) {
  // 16 MiB of integers: built, they would take some 300 MiB.
  std::size_t const integers = 4u << 20;
  EXPECT_LT(heap_growth_of_hostile_reply(ReplyShape::Scalar, "*2147483648\r\n", integers),
            64u * 1024);
  EXPECT_LT(heap_growth_of_hostile_reply(ReplyShape::Scalar, "*?\r\n", integers), 64u * 1024);
  // A list's element of the wrong shape: one of LRANGE's.
  EXPECT_LT(heap_growth_of_hostile_reply(ReplyShape::ScalarList, "*1\r\n*2147483648\r\n", integers),
            64u * 1024);
}

TEST(ReplyShape, PushFramesAreBuiltWhateverTheShape) {
  std::string const push = ">3\r\n+message\r\n+ch\r\n*2\r\n:1\r\n:2\r\n";
  Parser parser;
  parser.expect(ReplyShape::Scalar);
  redis::Value value;
  ASSERT_EQ(parser.feed(push, value).status, Parser::Status::Frame);
  ASSERT_EQ(value.type, redis::Type::Push);
  ASSERT_EQ(value.elements.size(), 3u);
  EXPECT_EQ(value.elements[2].elements[1].integer, 2);
}

// The multiplexer reads a lone typed command's reply in its shape; ASKING's
// reply and a batch's replies whole.
TEST(ReplyShape, MultiplexerAppliesTheShapeOfTheReplyDue) {
  auto make = [](std::size_t commands, bool asking) {
    auto r = std::make_shared<redis::Request>();
    r->commands = "*1\r\n$4\r\nPING\r\n";
    r->command_count = commands;
    r->asking = asking;
    r->reply_shape = ReplyShape::Scalar;
    if (commands == 1) r->single = [](redis::Result<redis::Value>) {};
    return r;
  };
  auto lone = make(1, false), asked = make(1, true), batch = make(2, false);
  redis::Multiplexer mux;
  for (auto const& r : {lone, asked, batch}) mux.push(r);
  std::string out;
  mux.prepare_write(out);
  std::string const three = "*3\r\n:1\r\n:2\r\n:3\r\n";
  auto fed = mux.feed(three + "*2\r\n+a\r\n+b\r\n" + three + three + three);
  ASSERT_FALSE(fed.fault);
  ASSERT_EQ(fed.answered.size(), 3u);
  auto sizes = [](redis::Request const& r) {
    std::vector<std::string> found;
    for (auto const& v : r.replies) {
      found.push_back(std::to_string(v.elements.size()) +
                      (v.elements[0].type == redis::Type::Nil ? "n" : "v"));
    }
    return found;
  };
  EXPECT_EQ(sizes(*lone), (std::vector<std::string>{"2n"}));
  EXPECT_EQ(sizes(*asked), (std::vector<std::string>{"2v", "2n"}));
  EXPECT_EQ(sizes(*batch), (std::vector<std::string>{"3v", "3v"}));
}

}  // namespace
}  // namespace kesta::adapter
