// The buffers of dropped requests, kept for reuse: a new request comes with
// the room of a dropped one's small buffers and nothing else of its past.
#include "redis/wire/request_shelf.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kesta::redis::Request;
using kesta::redis::RequestPtr;
using kesta::redis::Result;
using kesta::redis::shelved_buffers;
using kesta::redis::shelved_request;
using kesta::redis::Value;

TEST(RequestShelf, ANewRequestHasTheRoomOfADroppedOneAndNothingElse) {
  RequestPtr first = shelved_request();
  // At 36 bytes the text is too long for the usual inline storage of a string, so data() points to
  // a heap buffer that can outlive the request.
  first->commands = "*2\r\n$3\r\nGET\r\n$16\r\nbench:concurrent\r\n";
  char const* const room = first->commands.data();
  // Room for two but only one element: the capacity must survive the reuse and the element must
  // not.
  first->replies.reserve(2);
  first->replies.emplace_back();
  first->command_count = 3;
  first->asking = true;
  first->attempts = 2;
  bool answered = false;
  first->single = [&answered](Result<Value>) { answered = true; };
  // Counted just before the drop, which shelves two buffers: the commands string and the replies
  // vector. The callback is destroyed without being called.
  std::size_t const before = shelved_buffers();
  first.reset();
  EXPECT_EQ(shelved_buffers(), before + 2);
  EXPECT_FALSE(answered);

  RequestPtr again = shelved_request();
  EXPECT_EQ(shelved_buffers(), before);
  EXPECT_TRUE(again->commands.empty());
  EXPECT_EQ(again->commands.data(), room);
  EXPECT_TRUE(again->replies.empty());
  EXPECT_GE(again->replies.capacity(), 2u);
  // A fresh request counts one command, not zero, so the 3 set above must be put back to 1.
  EXPECT_EQ(again->command_count, 1u);
  EXPECT_FALSE(again->asking);
  EXPECT_EQ(again->attempts, 0u);
  EXPECT_FALSE(again->open());
}

TEST(RequestShelf, ALargeWriteIsNotKept) {
  RequestPtr large = shelved_request();
  std::size_t const before = shelved_buffers();
  large->commands.assign(1 << 20, 'x');
  // Swaps in a vector without storage, so that the replies add nothing to the shelf and the count
  // shows what became of the 1 MiB string alone.
  large->replies = std::vector<Value>();
  large.reset();
  EXPECT_EQ(shelved_buffers(), before);
}

TEST(RequestShelf, AnsweringKeepsTheRepliesRoomInTheRequest) {
  RequestPtr request = shelved_request();
  Result<Value> got = Value{};
  request->single = [&got](Result<Value> reply) { got = std::move(reply); };
  std::vector<Value> replies(1);
  replies[0].bytes = "a reply longer than any short string";
  // finish() must take over this vector instead of copying it: the reply is moved out to the
  // callback, and the emptied vector keeps the same storage.
  Value const* const storage = replies.data();
  request->finish(std::move(replies));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().bytes, "a reply longer than any short string");
  EXPECT_TRUE(request->replies.empty());
  EXPECT_EQ(request->replies.data(), storage);
}

}  // namespace
