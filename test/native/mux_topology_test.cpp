// The pure decisions around the multiplexer: handshake commands, refusals
// before sending, redirection replies and the cluster slot map.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "redis/cluster/redirect.hpp"
#include "redis/cluster/slots_reply.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/commands/checks.hpp"
#include "redis/wire/handshake.hpp"

namespace kesta::redis {
namespace {

// Joins the encodings in command order, relying on encode_to to append. An empty list gives an
// empty string, which is what the bare RESP2 case expects.
std::string wire(std::vector<Command> const& commands) {
  std::string out;
  for (auto const& c : commands) c.encode_to(out);
  return out;
}

// Builds a bulk string with its length counted from the text, so bulk("pw") is "$2\r\npw\r\n" and
// the expected bytes cannot carry a miscounted length.
std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

TEST(MuxHandshake, CommandsFollowProtocolCredentialsAndDatabase) {
  struct Case {
    char const* name;
    Protocol protocol;
    // An empty optional means the setting is absent, which differs from a set value: database 0 is
    // still selected, while no database sends no SELECT.
    std::optional<std::string> user, password;
    std::optional<std::uint8_t> database;
    std::string expected;
  };
  // The number after * counts the parts of one command. RESP3 carries the credentials inside
  // HELLO, so HELLO, 3, AUTH, user and password make 5. RESP2 sends a separate AUTH, with 2 parts
  // for a password alone and 3 with a user. SELECT is a command of its own and comes last.
  Case const cases[] = {
      {"resp3 bare", Protocol::Resp3, {}, {}, {}, "*2\r\n" + bulk("HELLO") + bulk("3")},
      {"resp3 password only uses the default user",
       Protocol::Resp3,
       {},
       "pw",
       {},
       "*5\r\n" + bulk("HELLO") + bulk("3") + bulk("AUTH") + bulk("default") + bulk("pw")},
      {"resp3 user and password, database", Protocol::Resp3, "u", "pw", 7,
       "*5\r\n" + bulk("HELLO") + bulk("3") + bulk("AUTH") + bulk("u") + bulk("pw") + "*2\r\n" +
           bulk("SELECT") + bulk("7")},
      {"resp3 user without password sends no AUTH",
       Protocol::Resp3,
       "u",
       {},
       {},
       "*2\r\n" + bulk("HELLO") + bulk("3")},
      {"resp2 bare sends nothing", Protocol::Resp2, {}, {}, {}, ""},
      {"resp2 password only", Protocol::Resp2, {}, "pw", {}, "*2\r\n" + bulk("AUTH") + bulk("pw")},
      {"resp2 user and password",
       Protocol::Resp2,
       "u",
       "pw",
       {},
       "*3\r\n" + bulk("AUTH") + bulk("u") + bulk("pw")},
      {"resp2 database 0 is still selected",
       Protocol::Resp2,
       {},
       {},
       0,
       "*2\r\n" + bulk("SELECT") + bulk("0")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.protocol = c.protocol;
    config.username = c.user;
    config.password = c.password;
    config.database = c.database;
    EXPECT_EQ(wire(handshake_commands(config)), c.expected);
  }
}

TEST(MuxChecks, EmptyKeyListsAndRefusedArgumentsAreCaughtBeforeSending) {
  // `exists` is written in lower case and is still caught, so the check must not depend on
  // upper-case command names.
  Command del("DEL"), exists("exists"), del_key("DEL"), get("GET"), big("XREADGROUP");
  del_key.key("k");
  // This is the largest signed 64-bit integer, and it is itself refused, so the accepted range
  // ends below it. The refusal is read later, from check_before_sending, and not at this call.
  big.arg_unsigned(9223372036854775807ULL);
  auto del_error = check_before_sending(del);
  ASSERT_TRUE(del_error);
  EXPECT_EQ(del_error->message(), "Invalid Argument: At least one key is required.");
  EXPECT_TRUE(check_before_sending(exists));
  EXPECT_FALSE(check_before_sending(del_key));
  EXPECT_FALSE(check_before_sending(get));  // other commands go out as they are
  auto refused = check_before_sending(big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->details, "Unsigned integer too large.");
}

TEST(MuxRedirect, ParsesMovedAndAskAndRefusesTheRest) {
  struct Case {
    char const* text;
    bool ok;
    Redirect::Kind kind;
    std::uint16_t slot;
    char const* host;
    std::uint16_t port;
  };
  // Slots run from 0 to 16383, so 16384 is the first one refused, and port 0 is refused as well.
  // The port follows the last colon, which makes "::1:7002" host "::1" and port 7002. An empty
  // host is passed on as empty for the caller to fill in. The first word must match whole, so
  // neither MOVEDX nor a leading ERR will do.
  Case const cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, Redirect::Kind::Moved, 3999, "127.0.0.1", 6381},
      {"ASK 0 10.0.0.2:7000", true, Redirect::Kind::Ask, 0, "10.0.0.2", 7000},
      {"MOVED 16383 :7001", true, Redirect::Kind::Moved, 16383, "", 7001},
      {"MOVED 5 ::1:7002", true, Redirect::Kind::Moved, 5, "::1", 7002},
      {"MOVED 16384 h:1", false, {}, 0, "", 0},
      {"MOVED 12 h:0", false, {}, 0, "", 0},
      {"MOVED 12 h", false, {}, 0, "", 0},
      {"MOVEDX 1 h:1", false, {}, 0, "", 0},
      {"ERR MOVED 1 h:1", false, {}, 0, "", 0},
      {"ASK", false, {}, 0, "", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_redirect(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    // Refused rows carry only filler in the other fields, and there is no redirect to read.
    if (!c.ok) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->slot, c.slot);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  // The error is known by its first word, so the same word after ERR does not count.
  EXPECT_TRUE(
      is_transient_cluster_error("TRYAGAIN Multiple keys request during rehashing of slot"));
  EXPECT_TRUE(is_transient_cluster_error("CLUSTERDOWN The cluster is down"));
  EXPECT_FALSE(is_transient_cluster_error("ERR TRYAGAIN"));
}

// Every node gets the same id, so only host and port can tell the masters apart in these tests.
Value node_entry(std::string host, std::int64_t port) {
  return Value::array(
      {Value::bulk(std::move(host)), Value::integer_value(port), Value::bulk("id")});
}

// Both ends belong to the range: 0 to 5460 includes slot 5460.
Value range(std::int64_t first, std::int64_t last, Value master) {
  return Value::array({Value::integer_value(first), Value::integer_value(last), std::move(master),
                       node_entry("10.0.0.9", 1)});  // a replica, ignored
}

TEST(MuxSlotMap, ClusterSlotsReplyBecomesOwners) {
  // Stands for the node that sent the reply. Only its host fills in for an empty one, while the
  // port still comes from the reply, so slot 5461 belongs to seed.local:7001 and not to port 7000.
  Node asked{std::make_shared<const std::string>("seed.local"), 7000};
  Value reply = Value::array({
      range(0, 5460, node_entry("127.0.0.1", 7000)),
      range(5461, 10922, node_entry("", 7001)),  // empty host: the node asked
      range(10923, 16383, node_entry("127.0.0.1", 7002)),
      range(16000, 16001, node_entry("127.0.0.1", 7000)),  // later ranges win
  });
  auto ranges = parse_cluster_slots(reply, asked);
  ASSERT_TRUE(ranges) << ranges.error().details;
  SlotMap map(ranges.value());
  ASSERT_EQ(map.masters().size(), 3u);
  struct Probe {
    std::uint16_t slot;
    char const* host;
    std::uint16_t port;
  };
  // The probes sit on range edges, where an error of one would show. Slot 16000 was first given to
  // port 7002 and then taken by the later range, while 16383 lies outside that range and keeps
  // 7002.
  for (Probe p : {Probe{0, "127.0.0.1", 7000}, Probe{5460, "127.0.0.1", 7000},
                  Probe{5461, "seed.local", 7001}, Probe{10923, "127.0.0.1", 7002},
                  Probe{16000, "127.0.0.1", 7000}, Probe{16383, "127.0.0.1", 7002}}) {
    SCOPED_TRACE(p.slot);
    Node const* owner = map.owner(p.slot);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(*owner->host, p.host);
    EXPECT_EQ(owner->port, p.port);
  }
  // The host is a newly made string, so the node must be recognised by the text and port.
  // Comparing pointers would add a fourth master.
  map.assign(1, Node{std::make_shared<const std::string>("127.0.0.1"), 7002});
  EXPECT_EQ(map.owner(1)->port, 7002);
  EXPECT_EQ(map.masters().size(), 3u);  // a known master is not added twice
}

TEST(MuxSlotMap, MalformedRepliesAreRefusedAndGapsHaveNoOwner) {
  Node asked{std::make_shared<const std::string>("h"), 1};
  // In order: not an array, a range with no master, a first slot after the last, a slot one past
  // 16383, and a port that does not fit 16 bits. Cut down to 16 bits, 70000 would pass as 4464.
  Value const bad[] = {
      Value::bulk("nope"),
      Value::array({Value::array({Value::integer_value(0), Value::integer_value(1)})}),
      Value::array({range(5, 4, node_entry("h", 1))}),
      Value::array({range(0, 16384, node_entry("h", 1))}),
      Value::array({range(0, 1, node_entry("h", 70000))}),
  };
  for (auto const& reply : bad) {
    auto parsed = parse_cluster_slots(reply, asked);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ErrorKind::Cluster);
  }
  // A reply that covers only slots 0 to 99 is accepted. Slot 100 then has a null owner, so callers
  // must test the pointer before using it.
  auto partial = parse_cluster_slots(Value::array({range(0, 99, node_entry("h", 1))}), asked);
  ASSERT_TRUE(partial);
  SlotMap map(partial.value());
  EXPECT_NE(map.owner(99), nullptr);
  EXPECT_EQ(map.owner(100), nullptr);
}

}  // namespace
}  // namespace kesta::redis
