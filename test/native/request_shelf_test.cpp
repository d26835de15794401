// Requests kept for reuse: a dropped request comes back as a new one, with
// the room of its small buffers and nothing else of its past.
#include "redis/connection/request_shelf.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kesta::redis::Request;
using kesta::redis::RequestPtr;
using kesta::redis::shelved_request;
using kesta::redis::shelved_requests;
using kesta::redis::Value;

TEST(RequestShelf, ADroppedRequestComesBackAsNewWithItsSmallBuffers) {
  RequestPtr first = shelved_request();
  Request const* const where = first.get();
  first->commands = "*2\r\n$3\r\nGET\r\n$16\r\nbench:concurrent\r\n";
  first->replies.reserve(2);
  first->replies.emplace_back();
  first->command_count = 3;
  first->asking = true;
  first->attempts = 2;
  first->sent_to = 7;
  first->route.redirections = 1;
  bool answered = false;
  first->single = [&answered](kesta::redis::Result<Value>) { answered = true; };
  std::weak_ptr<Request> watch = first;
  std::size_t const before = shelved_requests();
  first.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(shelved_requests(), before + 1);

  RequestPtr again = shelved_request();
  EXPECT_EQ(again.get(), where);
  EXPECT_TRUE(again->commands.empty());
  EXPECT_GE(again->commands.capacity(), 35u);
  EXPECT_TRUE(again->replies.empty());
  EXPECT_GE(again->replies.capacity(), 2u);
  EXPECT_EQ(again->command_count, 1u);
  EXPECT_FALSE(again->asking);
  EXPECT_EQ(again->attempts, 0u);
  EXPECT_EQ(again->sent_to, ~0u);
  EXPECT_EQ(again->route.redirections, 0u);
  EXPECT_FALSE(again->open());
  EXPECT_FALSE(answered);
}

TEST(RequestShelf, ALargeWriteIsNotKept) {
  RequestPtr large = shelved_request();
  large->commands.assign(1 << 20, 'x');
  large.reset();
  RequestPtr again = shelved_request();
  EXPECT_LT(again->commands.capacity(), 1u << 20);
}

TEST(RequestShelf, AnsweringKeepsTheRepliesRoomInTheRequest) {
  RequestPtr request = shelved_request();
  kesta::redis::Result<Value> got = Value{};
  request->single = [&got](kesta::redis::Result<Value> reply) { got = std::move(reply); };
  std::vector<Value> replies(1);
  replies[0].bytes = "a reply longer than any short string";
  Value const* const storage = replies.data();
  request->finish(std::move(replies));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().bytes, "a reply longer than any short string");
  EXPECT_TRUE(request->replies.empty());
  EXPECT_EQ(request->replies.data(), storage);
}

}  // namespace
