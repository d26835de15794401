// Finding the node through the sentinels, fed as events: the order the
// sentinels are asked in, what each answer leads to, the ROLE check and its
// retry, the replica choice, and the texts of a failed round.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "redis/sentinel/replies.hpp"
#include "redis/sentinel/round.hpp"
#include "redis/sentinel/switch_rule.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Kind = SentinelRound::Step::Kind;
using Time = SentinelRound::Time;

Node node(std::uint16_t port) { return {std::make_shared<const std::string>("127.0.0.1"), port}; }

Value array(std::vector<Value> elements) {
  Value v;
  v.type = Type::Array;
  v.elements = std::move(elements);
  return v;
}

Value nil() { return Value{}; }

Value address(std::uint16_t port) {
  return array({Value::bulk("127.0.0.1"), Value::bulk(std::to_string(port))});
}

// A SENTINEL sentinels / replicas listing, flat key-value entries.
Value listing(std::vector<std::uint16_t> const& ports, std::string flags = "slave") {
  std::vector<Value> entries;
  for (std::uint16_t port : ports) {
    entries.push_back(
        array({Value::bulk("ip"), Value::bulk("127.0.0.1"), Value::bulk("port"),
               Value::bulk(std::to_string(port)), Value::bulk("flags"), Value::bulk(flags),
               Value::bulk("master-link-status"), Value::bulk("ok")}));
  }
  return array(std::move(entries));
}

Value role(std::string name) { return array({Value::bulk(std::move(name))}); }

Error refused() { return Error{ErrorKind::Io, "Connection refused"}; }

Sentinel deployment(SentinelRole role = SentinelRole::Master) {
  Sentinel s;
  s.nodes = {node(26379), node(26380), node(26381)};
  s.master_name = "main";
  s.role = role;
  return s;
}

std::string at(SentinelRound::Step const& step) { return node_address(step.node); }

TEST(SentinelRound, AsksInOrderProbesTheNamedMasterAndLearnsSentinels) {
  SentinelRound resolver(deployment(), 1000ms, 1);
  Time const now{};
  auto step = resolver.begin(now);
  ASSERT_EQ(step.kind, Kind::Ask);
  EXPECT_EQ(at(step), "127.0.0.1:26379");
  step = resolver.sentinel_failed(refused(), now);
  ASSERT_EQ(step.kind, Kind::Ask);
  EXPECT_EQ(at(step), "127.0.0.1:26380");
  step = resolver.sentinel_answered({address(6379), listing({26381, 26382})}, now);
  ASSERT_EQ(step.kind, Kind::Probe);
  EXPECT_EQ(at(step), "127.0.0.1:6379");
  step = resolver.role_answered(role("master"), now);
  ASSERT_EQ(step.kind, Kind::Found);
  EXPECT_EQ(at(step), "127.0.0.1:6379");
  // The one that answered goes first; the one learned goes last.
  std::vector<std::string> order;
  for (Node const& n : resolver.sentinels()) order.push_back(node_address(n));
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1:26380", "127.0.0.1:26379",
                                             "127.0.0.1:26381", "127.0.0.1:26382"}));
}

TEST(SentinelRound, AMasterStillAReplicaIsAskedAgainWithinTheConnectTimeout) {
  SentinelRound resolver(deployment(), 250ms, 1);
  Time now{};
  resolver.begin(now);
  auto step = resolver.sentinel_answered({address(6380), listing({})}, now);
  ASSERT_EQ(step.kind, Kind::Probe);
  step = resolver.role_answered(role("slave"), now);
  ASSERT_EQ(step.kind, Kind::Again);
  EXPECT_EQ(step.at, now + 100ms);
  now = step.at;
  step = resolver.role_answered(role("slave"), now);
  ASSERT_EQ(step.kind, Kind::Again);
  now = step.at;
  step = resolver.role_answered(role("slave"), now);  // 200 ms in: 300 would be too late
  ASSERT_EQ(step.kind, Kind::Failed);
  EXPECT_EQ(step.error.message(),
            "Sentinel Error: The master 'main' named by sentinel 127.0.0.1:26379 at "
            "127.0.0.1:6380 still reports itself a replica.");
  // A later round starts afresh, and a promoted node is taken.
  step = resolver.begin(now);
  step = resolver.sentinel_answered({address(6380), listing({})}, now);
  step = resolver.role_answered(role("master"), now);
  EXPECT_EQ(step.kind, Kind::Found);
}

TEST(SentinelRound, FailedRoundsSayWhatFailed) {
  struct Case {
    char const* what;
    std::vector<std::optional<Value>> answers;  // none: the sentinel did not answer
    std::string message;
  };
  std::vector<Case> const cases = {
      {"nobody answered",
       {std::nullopt, std::nullopt, std::nullopt},
       "Sentinel Error: No sentinel answered for 'main': 127.0.0.1:26379 (IO Error: Connection "
       "refused), 127.0.0.1:26380 (IO Error: Connection refused), 127.0.0.1:26381 (IO Error: "
       "Connection refused)."},
      {"unknown name",
       {std::nullopt, nil(), nil()},
       "Sentinel Error: No sentinel knows a master named 'main'. Not answering: 127.0.0.1:26379 "
       "(IO Error: Connection refused)."},
      {"an error reply, then unknown",
       {Value::error("NOAUTH Authentication required."), nil(), nil()},
       "Sentinel Error: No sentinel knows a master named 'main'. Not answering: 127.0.0.1:26379 "
       "(Authentication Error: NOAUTH Authentication required.)."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SentinelRound resolver(deployment(), 1000ms, 1);
    auto step = resolver.begin(Time{});
    for (auto const& answer : c.answers) {
      ASSERT_EQ(step.kind, Kind::Ask);
      step = answer ? resolver.sentinel_answered({*answer, listing({})}, Time{})
                    : resolver.sentinel_failed(refused(), Time{});
    }
    ASSERT_EQ(step.kind, Kind::Failed);
    EXPECT_EQ(step.error.message(), c.message);
  }
}

TEST(SentinelRound, AnUnreachableMasterFailsTheRoundButRefusedLoginsPassAsTheyAre) {
  SentinelRound resolver(deployment(), 1000ms, 1);
  resolver.begin(Time{});
  resolver.sentinel_answered({address(6379), listing({})}, Time{});
  auto step = resolver.probe_failed(refused(), Time{});
  ASSERT_EQ(step.kind, Kind::Failed);
  EXPECT_EQ(step.error.kind, ErrorKind::Sentinel);
  EXPECT_NE(step.error.details.find("at 127.0.0.1:6379 named by sentinel 127.0.0.1:26379"),
            std::string::npos);
  resolver.begin(Time{});
  resolver.sentinel_answered({address(6379), listing({})}, Time{});
  step = resolver.probe_failed(Error{ErrorKind::Authentication, "WRONGPASS"}, Time{});
  ASSERT_EQ(step.kind, Kind::Failed);
  EXPECT_EQ(step.error.kind, ErrorKind::Authentication);
}

TEST(SentinelRound, ReplicaRoleTakesAHealthyReplicaAtRandomAndAnotherAfterALoss) {
  std::set<std::string> chosen;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    SentinelRound resolver(deployment(SentinelRole::Replica), 1000ms, seed);
    ASSERT_EQ(resolver.questions().size(), 3u);
    resolver.begin(Time{});
    Value replicas = listing({7001, 7002});
    Value down = listing({7003}, "slave,s_down");
    replicas.elements.push_back(down.elements[0]);
    auto step = resolver.sentinel_answered({address(6379), listing({}), replicas}, Time{});
    ASSERT_EQ(step.kind, Kind::Probe);
    EXPECT_NE(at(step), "127.0.0.1:7003");
    chosen.insert(at(step));
    std::string const first = at(step);
    step = resolver.role_answered(role("slave"), Time{});
    ASSERT_EQ(step.kind, Kind::Found);
    // The next round tries the other one first.
    resolver.begin(Time{});
    step = resolver.sentinel_answered({address(6379), listing({}), listing({7001, 7002})}, Time{});
    EXPECT_NE(at(step), first);
    // A promoted replica is passed over for the next.
    step = resolver.role_answered(role("master"), Time{});
    ASSERT_EQ(step.kind, Kind::Probe);
    EXPECT_EQ(at(step), first);
  }
  EXPECT_EQ(chosen.size(), 2u);
}

TEST(SentinelReplies, SwitchMasterAnnouncements) {
  auto message = [](std::string payload) {
    return array({Value::bulk("message"), Value::bulk("+switch-master"), Value::bulk(payload)});
  };
  auto switched = parse_switch_master(message("main 127.0.0.1 6379 127.0.0.1 6380"), "main");
  ASSERT_TRUE(switched);
  EXPECT_EQ(node_address(*switched), "127.0.0.1:6380");
  EXPECT_FALSE(parse_switch_master(message("other 127.0.0.1 6379 127.0.0.1 6380"), "main"));
  EXPECT_FALSE(parse_switch_master(message("main 127.0.0.1 6379 127.0.0.1 x"), "main"));
  EXPECT_FALSE(parse_switch_master(
      array({Value::bulk("subscribe"), Value::bulk("+switch-master"), Value::bulk("1")}), "main"));
}

// Which connection an announced switch to 7001 sends elsewhere.
TEST(SentinelSwitch, AMasterConnectionFollowsAReplicaConnectionLeavesThePromotedOne) {
  struct Case {
    SentinelRole role;
    std::string serving;
    bool leaves;
  };
  std::vector<Case> const cases = {
      {SentinelRole::Master, "127.0.0.1:7000", true},
      {SentinelRole::Master, "127.0.0.1:7001", false},
      {SentinelRole::Replica, "127.0.0.1:7000", false},
      {SentinelRole::Replica, "127.0.0.1:7001", true},
  };
  for (Case const& c : cases)
    EXPECT_EQ(leaves_on_switch(c.role, c.serving, node(7001)), c.leaves) << c.serving;
}

// Whether a sentinel that knows the name answered a failed round: such a
// round is a failover under way and is not counted against the policy;
// refused credentials are counted, as no round does better.
TEST(SentinelRound, AFailedRoundSaysWhetherASentinelAnswered) {
  struct Case {
    char const* what;
    SentinelRole role;
    std::optional<Value> answer;  // of each sentinel alike; none: no answer
    std::optional<Error> probe;   // how the probe of the named node failed
    bool heard;
  };
  std::vector<Case> const cases = {
      {"no sentinel answers", SentinelRole::Master, std::nullopt, std::nullopt, false},
      {"no sentinel knows the name", SentinelRole::Master, nil(), std::nullopt, false},
      {"the named master is down", SentinelRole::Master, address(6379), refused(), true},
      {"no replica listed", SentinelRole::Replica, address(6379), std::nullopt, true},
      {"refused credentials", SentinelRole::Master, address(6379),
       Error{ErrorKind::Authentication, "WRONGPASS"}, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SentinelRound resolver(deployment(c.role), 1000ms, 1);
    auto step = resolver.begin(Time{});
    while (step.kind == Kind::Ask) {
      if (!c.answer) {
        step = resolver.sentinel_failed(refused(), Time{});
        continue;
      }
      std::vector<Value> replies = {*c.answer, listing({})};
      if (c.role == SentinelRole::Replica) replies.push_back(listing({}));
      step = resolver.sentinel_answered(replies, Time{});
      if (step.kind == Kind::Probe) step = resolver.probe_failed(*c.probe, Time{});
    }
    ASSERT_EQ(step.kind, Kind::Failed);
    EXPECT_EQ(resolver.round_heard(), c.heard);
  }
}

// A host is the peer's text: in an error it is cut to 256 bytes with an
// ellipsis, and control characters are escaped, so no reply grows or splits
// a message.
TEST(SentinelRound, AHostNamedByASentinelIsBoundedAndEscapedInErrors) {
  struct Case {
    char const* what;
    std::string host;
    std::string shown;  // the host as the message shows it
  };
  std::string const long_host(10 * 1024 * 1024, 'h');
  std::vector<Case> const cases = {
      {"plain", "127.0.0.1", "127.0.0.1"},
      {"CRLF and a NUL", std::string("a\r\nb\0c", 6), "a\\x0d\\x0ab\\x00c"},
      {"a backslash", "a\\b", "a\\\\b"},
      {"10 MB", long_host, std::string(256, 'h') + "..."},
      {"exactly 256", std::string(256, 'x'), std::string(256, 'x')},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SentinelRound resolver(deployment(), 1000ms, 1);
    resolver.begin(Time{});
    Value named = array({Value::bulk(c.host), Value::bulk("6379")});
    auto step = resolver.sentinel_answered({named, listing({})}, Time{});
    ASSERT_EQ(step.kind, Kind::Probe);
    step = resolver.probe_failed(refused(), Time{});
    ASSERT_EQ(step.kind, Kind::Failed);
    EXPECT_EQ(step.error.message(), "Sentinel Error: The master 'main' at " + c.shown +
                                        ":6379 named by sentinel 127.0.0.1:26379 did not "
                                        "answer: IO Error: Connection refused");
  }
}

// A sentinel that names 20,000 others: the list keeps the known ones first
// and at most kMaxSentinels in all, so the next rounds cost no more.
TEST(SentinelRound, TheSentinelListIsBounded) {
  SentinelRound resolver(deployment(), 1000ms, 1);
  std::vector<std::uint16_t> many;
  for (int i = 0; i < 20000; ++i) many.push_back(static_cast<std::uint16_t>(30000 + i));
  Value const flood = listing(many, "sentinel");
  for (int round = 0; round < 3; ++round) {
    resolver.begin(Time{});
    auto step = resolver.sentinel_answered({address(6379), flood}, Time{});
    ASSERT_EQ(step.kind, Kind::Probe);
    resolver.role_answered(role("master"), Time{});
  }
  std::vector<Node> const& kept = resolver.sentinels();
  ASSERT_EQ(kept.size(), SentinelRound::kMaxSentinels);
  EXPECT_EQ(node_address(kept[0]), "127.0.0.1:26379");
  EXPECT_EQ(node_address(kept[1]), "127.0.0.1:26380");
  EXPECT_EQ(node_address(kept[2]), "127.0.0.1:26381");
  EXPECT_EQ(node_address(kept[3]), "127.0.0.1:30000");
}

// The roles of one client ask its one resolver: what the subscriber's
// round learned, the command connection's next round asks too, the one that
// answered first.
TEST(SentinelRound, RolesOfOneClientShareTheSentinelList) {
  SentinelResolver client(deployment(), 1000ms);
  SentinelRound commands(client, 1);
  SentinelRound subscriber(client, 2);
  subscriber.begin(Time{});
  subscriber.sentinel_failed(refused(), Time{});
  auto step = subscriber.sentinel_answered({address(6379), listing({26390})}, Time{});
  ASSERT_EQ(step.kind, Kind::Probe);
  step = commands.begin(Time{});
  ASSERT_EQ(step.kind, Kind::Ask);
  EXPECT_EQ(at(step), "127.0.0.1:26380");
  std::vector<std::string> order;
  for (Node const& n : commands.sentinels()) order.push_back(node_address(n));
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1:26380", "127.0.0.1:26379",
                                             "127.0.0.1:26381", "127.0.0.1:26390"}));
}

// A switch the watch heard reaches every role listening, and lookups trust
// it for a while; a role that ended hears no more.
TEST(SentinelRound, ASwitchIsToldToEveryRoleAndTrustedForAWhile) {
  SentinelResolver client(deployment(), 1000ms);
  std::vector<std::string> commands, subscriber;
  client.listen([&](Node const& n) { commands.push_back(node_address(n)); });
  std::uint64_t const ends =
      client.listen([&](Node const& n) { subscriber.push_back(node_address(n)); });
  Time const t0 = Time{} + 1h;
  EXPECT_FALSE(client.trusted_switch(t0).has_value());
  client.announce(node(6380), t0);
  client.forget(ends);
  client.announce(node(6381), t0 + 1s);
  EXPECT_EQ(commands, (std::vector<std::string>{"127.0.0.1:6380", "127.0.0.1:6381"}));
  EXPECT_EQ(subscriber, (std::vector<std::string>{"127.0.0.1:6380"}));
  ASSERT_TRUE(client.trusted_switch(t0 + 1s + SentinelResolver::kAnnouncementTrust - 1ms));
  EXPECT_EQ(node_address(*client.trusted_switch(t0 + 1s)), "127.0.0.1:6381");
  EXPECT_FALSE(client.trusted_switch(t0 + 1s + SentinelResolver::kAnnouncementTrust));
}

}  // namespace
}  // namespace kesta::redis
