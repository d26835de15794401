// The multiplexer fed with byte fixtures: matching replies to requests,
// push frames, split reads, coalesced writes, faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redis/wire/multiplexer.hpp"

namespace kesta::redis {
namespace {

// The command count is not worked out from the text. A caller that joins several commands must
// pass their number, because the request counts as answered only after that many replies.
RequestPtr request(std::string wire, std::size_t commands = 1) {
  auto r = std::make_shared<Request>();
  r->commands = std::move(wire);
  r->command_count = commands;
  return r;
}

std::string const kPing = "*1\r\n$4\r\nPING\r\n";
std::string const kEcho = "*2\r\n$4\r\nECHO\r\n$1\r\na\r\n";

TEST(MuxMultiplexer, EveryWaitingRequestGoesOutInOneWriteInOrder) {
  Multiplexer mux;
  auto a = request(kPing), b = request(kEcho), c = request(kPing);
  mux.push(a);
  mux.push(b);
  std::string out;
  // The result counts requests, not bytes: `a` and `b` go out together and leave nothing waiting.
  EXPECT_EQ(mux.prepare_write(out), 2u);
  EXPECT_EQ(out, kPing + kEcho);
  EXPECT_FALSE(mux.has_waiting());
  mux.push(c);
  out.clear();
  EXPECT_EQ(mux.prepare_write(out), 1u);
  EXPECT_EQ(out, kPing);
  EXPECT_EQ(a->attempts, 1u);
  // Writing does not finish a request. No reply has been fed, so both writes still count: 2 + 1 =
  // 3.
  EXPECT_EQ(mux.written_count(), 3u);
}

TEST(MuxMultiplexer, AskingGoesFirstAndCountsAsAReply) {
  Multiplexer mux;
  auto r = request(kPing);
  r->asking = true;
  mux.push(r);
  std::string out;
  mux.prepare_write(out);
  EXPECT_EQ(out, "*1\r\n$6\r\nASKING\r\n" + kPing);
  // This +OK answers the ASKING sent ahead of the command. The request holds one command but now
  // needs 1 + 1 = 2 replies, so it stays open until +PONG.
  auto fed = mux.feed("+OK\r\n");
  EXPECT_TRUE(fed.answered.empty());
  fed = mux.feed("+PONG\r\n");
  ASSERT_EQ(fed.answered.size(), 1u);
  // The reply to ASKING is kept beside the command's own, so code reading the result must allow
  // for the additional entry.
  EXPECT_EQ(r->replies.size(), 2u);
}

// Replies are matched in order whatever the read boundaries are, push frames
// never take a reply's place, and a request of N commands takes N replies.
TEST(MuxMultiplexer, RepliesMatchRequestsAcrossAnySplit) {
  // Two pushes and five replies. The replies are shared out as 1 to `first`, 1 to `second` and 3
  // to `batch`, which leaves none for `last`.
  std::string const stream =
      ">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n"  // push before any reply
      "+PONG\r\n"
      "$5\r\nhello\r\n"
      ">1\r\n+inv\r\n"  // push between replies
      ":1\r\n"
      "-ERR boom\r\n"
      "*2\r\n$1\r\na\r\n_\r\n";
  // Pieces of one byte cut through every length header and line ending, while the full size hands
  // over all frames in a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Multiplexer mux;
    auto first = request(kPing);
    auto second = request(kEcho);
    auto batch = request(kPing + kPing + kPing, 3);
    auto last = request(kPing);
    for (auto& r : {first, second, batch, last}) mux.push(r);
    std::string out;
    mux.prepare_write(out);
    std::vector<RequestPtr> answered;
    // The last piece may be shorter than `chunk`, since substr stops at the end of the stream.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      auto fed = mux.feed(std::string_view(stream).substr(at, chunk));
      ASSERT_FALSE(fed.fault) << fed.fault->details;
      // One feed may finish several requests or none, so the answered ones are gathered over the
      // whole loop before being counted.
      for (auto& r : fed.answered) answered.push_back(r);
    }
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[0], first);
    EXPECT_EQ(answered[1], second);
    EXPECT_EQ(answered[2], batch);
    EXPECT_EQ(first->replies.at(0).bytes, "PONG");
    EXPECT_EQ(second->replies.at(0).bytes, "hello");
    ASSERT_EQ(batch->replies.size(), 3u);
    EXPECT_EQ(batch->replies[0].integer, 1);
    // An error reply is an ordinary value that fills one of the batch's three places. It is not a
    // connection fault, and the reply after it is still collected.
    EXPECT_TRUE(batch->replies[1].is_error());
    EXPECT_EQ(batch->replies[2].type, Type::Array);
    EXPECT_EQ(last->replies.size(), 0u);  // its reply has not come yet
    EXPECT_EQ(mux.written_count(), 1u);
  }
}

TEST(MuxMultiplexer, FaultsDropTheConnection) {
  struct Case {
    char const* name;
    std::string bytes;
    // When false, the request is pushed but stays waiting, so even a well-formed +OK has no
    // written request to answer.
    bool written;
  };
  Case const cases[] = {
      {"reply with nothing written", "+OK\r\n", false},
      {"malformed frame", "?what\r\n", true},
      {"negative bulk length", "$-5\r\n", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Multiplexer mux;
    auto r = request(kPing);
    mux.push(r);
    if (c.written) {
      std::string out;
      mux.prepare_write(out);
    }
    auto fed = mux.feed(c.bytes);
    ASSERT_TRUE(fed.fault);
    EXPECT_EQ(fed.fault->kind, ErrorKind::Protocol);
    EXPECT_TRUE(fed.answered.empty());
    // Poisoned: even a good frame afterwards is refused.
    EXPECT_TRUE(mux.feed("+OK\r\n").fault);
  }
}

TEST(MuxMultiplexer, UnansweredComeBackWrittenApartFromWaitingInOrder) {
  Multiplexer mux;
  auto a = request(kPing), b = request(kPing), c = request(kPing), d = request(kPing);
  mux.push(a);
  mux.push(b);
  mux.push(c);
  std::string out;
  mux.prepare_write(out);
  // Pushed after the write, so `d` is still waiting when the unanswered requests are taken.
  mux.push(d);
  auto fed = mux.feed("+PONG\r\n");
  ASSERT_EQ(fed.answered.size(), 1u);
  // The two lists must stay apart: the server may already have run `b` and `c`, but it cannot have
  // seen `d`. The attempt counts of 1 and 0 say the same.
  auto rest = mux.take_unanswered();
  ASSERT_EQ(rest.written.size(), 2u);
  EXPECT_EQ(rest.written[0], b);
  EXPECT_EQ(rest.written[1], c);
  ASSERT_EQ(rest.waiting.size(), 1u);
  EXPECT_EQ(rest.waiting[0], d);
  EXPECT_EQ(b->attempts, 1u);
  EXPECT_EQ(d->attempts, 0u);  // never written
  // Taking the requests also empties the multiplexer, so none of them can be handed out twice.
  EXPECT_EQ(mux.written_count(), 0u);
  EXPECT_FALSE(mux.has_waiting());
}

}  // namespace
}  // namespace kesta::redis
