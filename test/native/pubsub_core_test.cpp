// The subscription registry and the subscriber session, fed events and
// frames without a server.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "redis/pubsub/registry.hpp"
#include "redis/pubsub/session.hpp"
#include "redis/resp/parser.hpp"

namespace kesta::redis {
namespace {

Topic channel(std::string name) { return {TopicKind::Channel, std::move(name)}; }
Topic shard(std::string name) { return {TopicKind::Shard, std::move(name)}; }

// Builds a frame whose parts are all bulk strings, the trailing counts too. Type::Array gives the
// form RESP2 uses, where pushes have no type of their own.
Value push(std::vector<std::string> parts, Type type = Type::Push) {
  Value frame;
  frame.type = type;
  for (std::string& part : parts) frame.elements.push_back(Value::bulk(std::move(part)));
  return frame;
}

TEST(PubSubRegistry, NameIsGivenUpOnlyWhenNoSubscriptionHoldsIt) {
  Registry registry;
  registry.hold(1, {channel("a"), channel("b")});
  registry.hold(2, {channel("a")});
  // hold only records the wish; holders answers null until confirm is called, so no message is
  // handed to a subscription the server has not yet acknowledged.
  EXPECT_EQ(registry.holders(TopicKind::Channel, "a"), nullptr);  // none confirmed yet
  registry.confirm(1, {channel("a"), channel("b")});
  registry.confirm(2, {channel("a")});
  ASSERT_NE(registry.holders(TopicKind::Channel, "a"), nullptr);
  EXPECT_EQ(*registry.holders(TopicKind::Channel, "a"), (Registry::Holders{1, 2}));

  // release returns just the names left without a holder, the ones to unsubscribe from on the
  // server. Subscription 2 still holds "a", so only "b" comes back.
  EXPECT_EQ(registry.release(1, {channel("a"), channel("b")}), (Topics{channel("b")}));
  EXPECT_EQ(*registry.holders(TopicKind::Channel, "a"), (Registry::Holders{2}));
  // Now 2 was the last holder of "a", so the name is returned and the registry ends empty.
  EXPECT_EQ(registry.release(2, registry.held_by(2)), (Topics{channel("a")}));
  EXPECT_TRUE(registry.empty());
}

TEST(PubSubRegistry, KindsAreSeparateAndOnlyConfirmedNamesAreResubscribed) {
  Registry registry;
  // The same name "x" is held as a channel and as a shard channel: a topic is its kind and its
  // name together, so confirming one leaves the other unconfirmed.
  registry.hold(1, {channel("x"), shard("x"), {TopicKind::Pattern, "x*"}});
  registry.confirm(1, {shard("x")});
  EXPECT_EQ(registry.confirmed(), (Topics{shard("x")}));
  EXPECT_EQ(registry.holders(TopicKind::Channel, "x"), nullptr);
  // held also counts names that are still waiting for confirmation, unlike holders and confirmed.
  EXPECT_TRUE(registry.held(channel("x")));
  // Releasing what it never held changes nothing.
  EXPECT_TRUE(registry.release(2, {channel("x")}).empty());
  // All three topics of subscription 1 are still there, confirmed or not.
  EXPECT_EQ(registry.held_by(1).size(), 3u);
}

TEST(PubSubSession, ConfirmationsAnswerCommandsInOrderNameByName) {
  Session session;
  // The last field is the ticket, which comes back in the event that ends the command and so ties
  // the answer to its caller.
  session.sent({SubscribeOp::Subscribe, TopicKind::Channel, {"a", "b"}, 7});
  session.sent({SubscribeOp::Subscribe, TopicKind::Pattern, {"p*"}, 8});
  // The server confirms one name per frame. Ticket 7 asked for two names, so the frame for "a" is
  // only noted, and the one for "b" completes the command with both names.
  EXPECT_EQ(session.on_frame(push({"subscribe", "a", "1"})).what, SessionEvent::Kind::Ignored);
  SessionEvent first = session.on_frame(push({"subscribe", "b", "2"}));
  EXPECT_EQ(first.what, SessionEvent::Kind::Confirmed);
  EXPECT_EQ(first.ticket, 7u);
  EXPECT_EQ(first.names, (std::vector<std::string>{"a", "b"}));
  // A message between confirmations, in the RESP2 array form.
  SessionEvent message = session.on_frame(push({"message", "a", "hi"}, Type::Array));
  // Messages may come while commands are pending; this one must not use up the confirmation that
  // ticket 8 waits for.
  EXPECT_EQ(message.what, SessionEvent::Kind::Message);
  EXPECT_EQ(message.channel, "a");
  EXPECT_EQ(message.payload, "hi");
  SessionEvent second = session.on_frame(push({"psubscribe", "p*", "3"}));
  EXPECT_EQ(second.ticket, 8u);
  EXPECT_EQ(second.kind, TopicKind::Pattern);
  // A pattern message has four parts, the pattern before the channel, so the channel and payload
  // each sit one place further on than in a plain message.
  SessionEvent pattern = session.on_frame(push({"pmessage", "p*", "pq", "x"}));
  EXPECT_EQ(pattern.pattern, "p*");
  EXPECT_EQ(pattern.channel, "pq");
  EXPECT_TRUE(session.idle());
}

TEST(PubSubSession, ServerSentUnsubscriptionIsToldFromTheOneAskedFor) {
  Session session;
  session.sent({SubscribeOp::Unsubscribe, TopicKind::Shard, {"mine"}, 3});
  // The slot of another channel moved: the server drops it on its own.
  SessionEvent moved = session.on_frame(push({"sunsubscribe", "other", "1"}));
  // The pending command names "mine", so a frame for "other" cannot be its answer. It must leave
  // ticket 3 waiting, or the frame for "mine" below would find nothing to confirm.
  EXPECT_EQ(moved.what, SessionEvent::Kind::ServerUnsubscribed);
  EXPECT_EQ(moved.kind, TopicKind::Shard);
  EXPECT_EQ(moved.channel, "other");
  SessionEvent asked = session.on_frame(push({"sunsubscribe", "mine", "0"}));
  EXPECT_EQ(asked.what, SessionEvent::Kind::Confirmed);
  EXPECT_EQ(asked.ticket, 3u);
  // With nothing asked for, the same frame is the server's again.
  EXPECT_EQ(session.on_frame(push({"sunsubscribe", "mine", "0"})).what,
            SessionEvent::Kind::ServerUnsubscribed);
}

TEST(PubSubSession, ErrorsRefuseTheOldestCommandAndPingsAnswerInBothProtocols) {
  Session session;
  session.sent({SubscribeOp::Subscribe, TopicKind::Channel, {"secret"}, 4});
  session.sent({SubscribeOp::Ping, TopicKind::Channel, {}, 0});
  session.sent({SubscribeOp::Ping, TopicKind::Channel, {}, 0});
  // An error frame carries no channel name, so order alone tells whose it is: the subscribe was
  // sent first and takes it, and both pings stay pending.
  SessionEvent refused = session.on_frame(Value::error("NOPERM no permissions"));
  EXPECT_EQ(refused.what, SessionEvent::Kind::Refused);
  EXPECT_EQ(refused.ticket, 4u);
  EXPECT_EQ(refused.text, "NOPERM no permissions");
  // RESP2 answers a ping on a subscribed connection with an array, RESP3 with a simple string.
  // Each form settles one ping, which leaves the session idle.
  EXPECT_EQ(session.on_frame(push({"pong", ""}, Type::Array)).what, SessionEvent::Kind::Pong);
  EXPECT_EQ(session.on_frame(Value::simple("PONG")).what, SessionEvent::Kind::Pong);
  EXPECT_TRUE(session.idle());
}

TEST(PubSubSession, OtherPushesAreDroppedAndStrayFramesFault) {
  Session session;
  EXPECT_EQ(session.on_frame(push({"invalidate", "key"})).what, SessionEvent::Kind::Ignored);
  // A confirmation with no command pending is a fault, since replies and commands no longer match.
  // An unasked unsubscription is different: the server may send that on its own.
  EXPECT_EQ(session.on_frame(push({"subscribe", "a", "1"})).what, SessionEvent::Kind::Fault);
  EXPECT_EQ(session.on_frame(Value::simple("OK")).what, SessionEvent::Kind::Fault);
  // An unknown name is ignored in a push but is a fault in an array, because in RESP2 form an
  // array is the only sign of a message or an answer.
  EXPECT_EQ(session.on_frame(push({"what", "x"}, Type::Array)).what, SessionEvent::Kind::Fault);
}

// The bytes must hold a complete frame; if they don't, the check names them and the frame is
// returned as it stands.
Value frame_of(std::string_view bytes) {
  Parser parser;
  Value frame;
  EXPECT_EQ(parser.feed(bytes, frame).status, Parser::Status::Frame) << bytes;
  return frame;
}

// A payload that is no string comes as its text, not as "": the server
// (or a proxy before it) chose the type, the listener gets what was sent.
TEST(PubSubSession, PayloadsThatAreNoStringsArriveAsTheirText) {
  // Pairs of the payload on the wire and the text expected. In the verbatim string the length 8
  // covers "txt:" as well, and only the 4 bytes after that prefix are the message.
  std::vector<std::pair<std::string_view, std::string_view>> const cases = {
      {":42\r\n", "42"},
      {":-7\r\n", "-7"},
      {",1.5\r\n", "1.5"},
      {",-inf\r\n", "-inf"},
      {"#t\r\n", "true"},
      {"#f\r\n", "false"},
      {"(12345678901234567890123\r\n", "12345678901234567890123"},
      {"+plain\r\n", "plain"},
      {"=8\r\ntxt:mark\r\n", "mark"},
      {"$0\r\n\r\n", ""},
  };
  for (auto const& [payload, text] : cases) {
    Session session;
    // The header announces three elements and the first two are written here, so the payload
    // becomes the third, whatever its type.
    std::string const bytes = ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n" + std::string(payload);
    SessionEvent event = session.on_frame(frame_of(bytes));
    ASSERT_EQ(event.what, SessionEvent::Kind::Message) << payload;
    EXPECT_EQ(event.channel, "ch");
    EXPECT_EQ(event.payload, text) << payload;
  }
  // As a RESP2 array and as a pattern message too.
  Session session;
  EXPECT_EQ(session.on_frame(frame_of("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n:9\r\n")).payload, "9");
  SessionEvent pattern =
      session.on_frame(frame_of(">4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n#t\r\n"));
  EXPECT_EQ(pattern.pattern, "c*");
  EXPECT_EQ(pattern.payload, "true");
  // Null and aggregates hold no message text: dropped, not a fault.
  for (std::string_view payload : {"_\r\n", "$-1\r\n", "*1\r\n:1\r\n", "%1\r\n:1\r\n:2\r\n"}) {
    std::string const bytes = ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n" + std::string(payload);
    // One session takes all four frames, so a dropped payload must not upset the frames after it.
    EXPECT_EQ(session.on_frame(frame_of(bytes)).what, SessionEvent::Kind::Ignored) << payload;
  }
}

TEST(PubSubSession, ShardChannelsAreSentAsKeys) {
  // The kind picks the prefix, S for shard channels and P for patterns. The array counts the
  // command and its names, here 2; the ticket is not sent.
  EXPECT_EQ(encode_sent({SubscribeOp::Subscribe, TopicKind::Shard, {"s"}, 1}),
            "*2\r\n$10\r\nSSUBSCRIBE\r\n$1\r\ns\r\n");
  EXPECT_EQ(encode_sent({SubscribeOp::Unsubscribe, TopicKind::Pattern, {"p*"}, 1}),
            "*2\r\n$12\r\nPUNSUBSCRIBE\r\n$2\r\np*\r\n");
}

}  // namespace
}  // namespace kesta::redis
