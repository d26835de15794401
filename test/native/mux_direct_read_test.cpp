// Long bulk strings read straight into the multiplexer's own buffer: the
// reply must be the same as with ordinary chunked reads, whatever the read
// sizes, and the bytes after it must still answer the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/wire/multiplexer.hpp"

namespace kesta::redis {
namespace {

RequestPtr written(Multiplexer& mux) {
  auto r = std::make_shared<Request>();
  r->commands = "*1\r\n$4\r\nPING\r\n";
  mux.push(r);
  std::string out;
  mux.prepare_write(out);
  return r;
}

// Plays `wire` into the multiplexer the way the connection does: a direct
// read when one is offered, else an ordinary one; no read is larger than
// `chunk`. Returns the replies of every answered request, in order.
std::vector<std::vector<Value>> play(Multiplexer& mux, std::string_view wire, std::size_t chunk,
                                     bool& used_direct) {
  std::vector<std::vector<Value>> answers;
  std::size_t at = 0;
  while (at < wire.size()) {
    std::span<char> const direct = mux.direct_read_space();
    std::size_t const room = direct.empty() ? chunk : std::min(chunk, direct.size());
    std::size_t const n = std::min(room, wire.size() - at);
    Multiplexer::Fed fed;
    if (direct.empty()) {
      fed = mux.feed(wire.substr(at, n));
    } else {
      used_direct = true;
      std::copy_n(wire.data() + at, n, direct.data());
      fed = mux.feed_direct(n);
    }
    at += n;
    EXPECT_FALSE(fed.fault) << fed.fault->details;
    for (auto& r : fed.answered) answers.push_back(std::move(r->replies));
  }
  return answers;
}

TEST(MuxDirectRead, LongBulkStringsReadInAnyPiecesGiveTheSameReplies) {
  std::string const big(300 * 1024, 'x');
  std::string const big_with_ends = "a" + std::string(200 * 1024, 'y') + "\r\nz";
  // A long string, one inside an array after a short one, then a short reply.
  std::string const wire = "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n" +
                           "*2\r\n$2\r\nhi\r\n$" + std::to_string(big_with_ends.size()) + "\r\n" +
                           big_with_ends + "\r\n" + "+PONG\r\n";
  // [largest read, whether a direct read must have happened]
  for (auto [chunk, direct_expected] : std::vector<std::pair<std::size_t, bool>>{
           {7, true}, {4096, true}, {64 * 1024, true}, {wire.size(), false}}) {
    SCOPED_TRACE(chunk);
    Multiplexer mux;
    for (int i = 0; i < 3; ++i) written(mux);
    bool used_direct = false;
    auto answers = play(mux, wire, chunk, used_direct);
    EXPECT_EQ(used_direct, direct_expected);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].at(0).bytes, big);
    ASSERT_EQ(answers[1].at(0).elements.size(), 2u);
    EXPECT_EQ(answers[1][0].elements[0].bytes, "hi");
    EXPECT_EQ(answers[1][0].elements[1].bytes, big_with_ends);
    EXPECT_EQ(answers[2].at(0).bytes, "PONG");
    EXPECT_EQ(mux.written_count(), 0u);
  }
}

TEST(MuxDirectRead, ABadTerminatorAfterALongStringIsAFault) {
  Multiplexer mux;
  written(mux);
  std::string const wire = "$70000\r\n" + std::string(70000, 'q') + "XX";
  ASSERT_TRUE(mux.feed(wire.substr(0, 100)).answered.empty());
  std::span<char> const direct = mux.direct_read_space();
  ASSERT_FALSE(direct.empty());
  std::size_t const n = wire.size() - 100;
  ASSERT_LE(n, direct.size());
  std::copy_n(wire.data() + 100, n, direct.data());
  EXPECT_TRUE(mux.feed_direct(n).fault.has_value());
  EXPECT_TRUE(mux.direct_read_space().empty());
}

}  // namespace
}  // namespace kesta::redis
