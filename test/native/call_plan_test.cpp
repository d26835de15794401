// The plan of a generic call fed by hand: what it asks for first, and where
// it goes once the table says enough, on one server and in a cluster.
#include "redis/commands/call_plan.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "command_table_fixtures.hpp"
#include "redis/resp/parser.hpp"

namespace kesta::redis {
namespace {

// The recorded bytes parse into a single Value whose elements are the entries of the fixture's
// commands. It is wrapped in a vector because learn_command_info takes a list of replies. GET's
// entry comes first, which AsksOnceForEveryNameItHasNotSeen relies on when it takes the front
// element.
std::vector<Value> info_reply() {
  Parser parser;
  Value reply;
  parser.feed(fixtures::kCommandInfoResp2, reply);
  return {std::move(reply)};
}

// The table after COMMAND INFO of the fixture's commands.
void learn_fixture(CommandTable& table) {
  // Keep this list in step with the fixture: a name missing here would make a plan ask for it
  // instead of returning a Route.
  learn_command_info(table,
                     {"GET", "XREAD", "EVAL", "SPUBLISH", "SORT", "DBSIZE", "OBJECT", "SCRIPT"},
                     info_reply());
}

// A step of another kind is recorded as a failure with its variant index, and a default Route is
// returned. std::get would throw instead and hide the checks that follow in the caller.
CallPlan::Route route_of(CallPlan& plan, CommandTable const& table) {
  CallPlan::Step step = plan.next(table);
  EXPECT_TRUE(std::holds_alternative<CallPlan::Route>(step)) << step.index();
  return std::holds_alternative<CallPlan::Route>(step) ? std::get<CallPlan::Route>(step)
                                                       : CallPlan::Route{};
}

TEST(CallPlan, AsksOnceForEveryNameItHasNotSeen) {
  CommandTable table;
  // The first flag puts the commands in a transaction, the second says the server is a cluster. A
  // fourth argument, where given, is the key prefix.
  CallPlan plan({{"GET", "a"}, {"get", "b"}, {"Incr", "c"}, {"INCR", "d"}}, true, false);
  auto step = plan.next(table);
  ASSERT_TRUE(std::holds_alternative<CallPlan::AskInfo>(step));
  // Names are matched without regard to case, in order of appearance, and the first spelling is
  // kept: GET and get give "GET", Incr and INCR give "Incr".
  EXPECT_EQ(std::get<CallPlan::AskInfo>(step).names, (std::vector<std::string>{"GET", "Incr"}));

  // An unknown name is stored as such and not asked again.
  learn_command_info(table, {"GET", "Incr"},
                     {Value::array({info_reply().front().elements.front(), Value::nil()})});
  // The same plan is asked again once the table has grown. The nil stored for Incr counts as an
  // answer, so this step is a Route and not a second AskInfo.
  CallPlan::Route route = route_of(plan, table);
  EXPECT_FALSE(route.read_only);  // INCR is not known to read only
  EXPECT_FALSE(route.isolated);   // a transaction never blocks
}

TEST(CallPlan, OneServer) {
  CommandTable table;
  learn_fixture(table);
  // A null entry means "asked, and the server does not know it". Without it the BLPOP case would
  // get AskInfo instead of a Route.
  table.store("blpop", nullptr);  // unknown to this server: known by name
  struct Case {
    Words words;
    bool read_only;
    // Set for a call that may block. It depends on the arguments as well as the name: XREAD is
    // isolated with BLOCK and not without it.
    bool isolated;
  } const cases[] = {
      {{"GET", "k"}, true, false},
      {{"OBJECT", "ENCODING", "k"}, true, false},
      {{"XREAD", "STREAMS", "s", "0"}, true, false},
      {{"XREAD", "BLOCK", "0", "STREAMS", "s", "0"}, true, true},
      {{"BLPOP", "l", "0"}, false, true},
      {{"SORT", "k"}, false, false},
  };
  for (Case const& c : cases) {
    CallPlan plan({c.words}, false, false);
    CallPlan::Route route = route_of(plan, table);
    EXPECT_EQ(route.read_only, c.read_only) << c.words.front();
    EXPECT_EQ(route.isolated, c.isolated) << c.words.front();
    // Outside a cluster no slot is worked out, even for commands that do have a key.
    EXPECT_FALSE(route.slot) << c.words.front();
  }
}

TEST(CallPlan, ClusterSlotsFromKeys) {
  CommandTable table;
  learn_fixture(table);
  {
    // Only the text inside the braces is hashed, so the three keys share the slot of "t". EVAL's
    // "2" says that two keys follow; "s" is the script and takes no part.
    CallPlan plan({{"GET", "{t}a"}, {"EVAL", "s", "2", "{t}b", "{t}c"}}, true, true);
    EXPECT_TRUE(route_of(plan, table).slot);
  }
  {
    // Untagged keys hash whole: "a" falls in slot 15495 and "b" in 3300, so no single node can run
    // both and the plan refuses before anything is sent.
    CallPlan plan({{"GET", "a"}, {"GET", "b"}}, true, true);
    auto step = plan.next(table);
    ASSERT_TRUE(std::holds_alternative<CallPlan::Refuse>(step));
    EXPECT_EQ(std::get<CallPlan::Refuse>(step).error.kind, ErrorKind::Cluster);
  }
  {
    // Keyless, for every master: the tip says how replies join.
    CallPlan plan({{"DBSIZE"}}, false, true);
    CallPlan::Route route = route_of(plan, table);
    EXPECT_FALSE(route.slot);
    ASSERT_TRUE(route.fan_out);
    // With AggSum the counts of the masters are added up into one reply.
    EXPECT_EQ(*route.fan_out, ResponsePolicy::AggSum);
  }
  {
    // In a transaction it goes once, with the others.
    CallPlan plan({{"DBSIZE"}}, true, true);
    EXPECT_FALSE(route_of(plan, table).fan_out);
  }
}

TEST(CallPlan, ClusterAsksTheServerForKeysTheTableCannotFollow) {
  CommandTable table;
  learn_fixture(table);
  CallPlan plan({{"GET", "{t}a"}, {"SORT", "{t}l", "BY", "w_*"}}, true, true);
  auto step = plan.next(table);
  ASSERT_TRUE(std::holds_alternative<CallPlan::AskKeys>(step));
  // The numbers are positions in the plan's command list. GET at 0 is read from the table alone,
  // so just SORT at 1 needs the server.
  EXPECT_EQ(std::get<CallPlan::AskKeys>(step).commands, (std::vector<std::size_t>{1}));
  // The answer is handed back under the same position. Its key carries the tag of GET's key, so
  // both agree on a slot and the plan can route.
  plan.keys_learnt(1, Value::array({Value::bulk("{t}l")}));
  EXPECT_TRUE(route_of(plan, table).slot);

  CallPlan apart({{"GET", "{t}a"}, {"SORT", "l"}}, true, true);
  // Keys may be given before the first next, which then has nothing left to ask. "{t}a" hashes "t"
  // while "l" hashes "l", so the slots differ and the plan refuses.
  apart.keys_learnt(1, Value::array({Value::bulk("l")}));
  EXPECT_TRUE(std::holds_alternative<CallPlan::Refuse>(apart.next(table)));
}

TEST(CallPlan, WithoutTheTable) {
  CommandTable table;
  // An error in place of the entries is kept as the table's refusal. Plans then stop asking and
  // decide with what they know by name, as the two below show.
  learn_command_info(table, {"GET"}, {Value::error("NOPERM no COMMAND")});
  ASSERT_TRUE(table.refusal());
  // One server: sent, as a write, blocking known by name.
  CallPlan one({{"BLPOP", "l", "0"}}, false, false);
  CallPlan::Route route = route_of(one, table);
  EXPECT_FALSE(route.read_only);
  EXPECT_TRUE(route.isolated);
  // A cluster cannot route what it cannot read the keys of.
  CallPlan cluster({{"GET", "k"}}, false, true);
  auto step = cluster.next(table);
  ASSERT_TRUE(std::holds_alternative<CallPlan::Refuse>(step));
  // The error has to tell the user which permission to grant, so the test looks for the ACL rule
  // in its details.
  EXPECT_NE(std::get<CallPlan::Refuse>(step).error.details.find("+command|info"),
            std::string::npos);
}

TEST(CallPlan, AMillionCommandsAreOneWalk) {
  CommandTable table;
  learn_fixture(table);
  // The commands share one key, so they agree on a slot and the route is complete. No time is
  // measured here: a walk that became quadratic would show as a test that hardly ends.
  std::vector<Words> commands(1'000'000, Words{"GET", "{t}k"});
  CallPlan plan(std::move(commands), true, true);
  CallPlan::Route route = route_of(plan, table);
  EXPECT_TRUE(route.read_only);
  EXPECT_TRUE(route.slot);
}

}  // namespace
}  // namespace kesta::redis

namespace kesta::redis {
namespace {

// The prefix must miss whatever is not a key: the SPUBLISH channel, EVAL's script and plain
// argument, and SORT's "nosort" and "#". SORT's GET pattern does name keys and gets it. The tag
// survives, since "p:{t}k" still hashes "t".
TEST(CallPlan, KeyPrefixGoesOnTheKeysOnly) {
  CommandTable table;
  learn_fixture(table);
  struct Case {
    Words words;
    Words wire;
  } const cases[] = {
      {{"GET", "{t}k"}, {"GET", "p:{t}k"}},
      {{"EVAL", "s", "2", "{t}a", "{t}b", "arg"}, {"EVAL", "s", "2", "p:{t}a", "p:{t}b", "arg"}},
      {{"XREAD", "COUNT", "1", "STREAMS", "{t}a", "{t}b", "0", "0"},
       {"XREAD", "COUNT", "1", "STREAMS", "p:{t}a", "p:{t}b", "0", "0"}},
      {{"SPUBLISH", "ch", "m"}, {"SPUBLISH", "ch", "m"}},
      {{"SORT", "{t}l", "BY", "nosort", "GET", "#", "GET", "{t}o_*", "LIMIT", "0", "1", "STORE",
        "{t}d"},
       {"SORT", "p:{t}l", "BY", "nosort", "GET", "#", "GET", "p:{t}o_*", "LIMIT", "0", "1", "STORE",
        "p:{t}d"}},
  };
  for (bool clustered : {false, true}) {
    for (Case const& c : cases) {
      CallPlan plan({c.words}, false, clustered, "p:");
      CallPlan::Route route = route_of(plan, table);
      // next rewrites the commands inside the plan, so the prefixed words are visible only after a
      // step has been taken.
      EXPECT_EQ(plan.commands().front(), c.wire) << c.words.front();
      // Asked again (the plan moved to another thread), it is not prefixed twice.
      route_of(plan, table);
      EXPECT_EQ(plan.commands().front(), c.wire) << c.words.front();
      if (clustered) {
        EXPECT_TRUE(route.slot) << c.words.front();
      }
    }
  }
}

TEST(CallPlan, KeyPrefixAsksTheServerWhereTheTableIsIncomplete) {
  CommandTable table;
  learn_fixture(table);
  CommandInfo migrate;
  migrate.name = "migrate";
  // The entry says its keys move and gives no positions for them, so the plan cannot find them
  // from the table.
  migrate.movablekeys = true;
  table.store("migrate", std::make_shared<CommandInfo const>(migrate));
  // This is a single server, where no slot is needed. The keys are asked for because the prefix
  // has to be put on them.
  CallPlan plan({{"MIGRATE", "127.0.0.1", "1", "", "0", "10", "KEYS", "x", "x2"}}, false, false,
                "p:");
  auto step = plan.next(table);
  ASSERT_TRUE(std::holds_alternative<CallPlan::AskKeys>(step));
  plan.keys_learnt(0, Value::array({Value::bulk("x"), Value::bulk("x2")}));
  route_of(plan, table);
  // The server names keys, not positions, so the plan has to find them among the arguments. "x"
  // must match a whole word, or "x2" would be changed wrongly; the other arguments stay as they
  // were.
  EXPECT_EQ(plan.commands().front(),
            (Words{"MIGRATE", "127.0.0.1", "1", "", "0", "10", "KEYS", "p:x", "p:x2"}));
}

}  // namespace
}  // namespace kesta::redis
