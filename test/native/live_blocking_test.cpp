// Blocking calls on connections of their own, against real servers: other
// calls pass them, the per-node limit holds, quit unblocks them without a
// pop, a killed blocking connection gives the unknown-outcome text, and a
// cluster serves one on each master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/native/live_env.hpp"

namespace kesta::test {
namespace {

using redis::Command;
using redis::Config;
using redis::Value;

std::string const kUnknown =
    "IO Error: Connection lost after the command was sent; it may or may not have been applied.";

Command blpop(std::string const& key) {
  Command c("BLPOP");
  c.key(key).arg("0").mark_blocking().mark_isolated();
  return c;
}

// A call left in flight; its outcome is read once it settles.
struct Pending {
  std::shared_ptr<std::promise<redis::Result<Value>>> promise =
      std::make_shared<std::promise<redis::Result<Value>>>();
  std::future<redis::Result<Value>> future = promise->get_future();

  void start(redis::Client& client, Command command) {
    client.execute(std::move(command),
                   [p = promise](redis::Result<Value> result) { p->set_value(std::move(result)); });
  }
  bool settled() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  redis::Result<Value> get() {
    if (future.wait_for(kHangBound) != std::future_status::ready) {
      ADD_FAILURE() << "no completion within the bound";
      std::abort();
    }
    return future.get();
  }
};

// The ids of the connections named `name` whose current command is `cmd`.
std::vector<std::string> clients_in(redis::Client& admin, std::string const& name,
                                    std::string const& cmd) {
  auto list = run(admin, command("CLIENT", "LIST"));
  EXPECT_TRUE(list);
  std::vector<std::string> ids;
  std::string const& text = list ? list.value().bytes : std::string();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string const line = text.substr(start, end - start);
    start = end + 1;
    if (line.find(" name=" + name + " ") == std::string::npos) continue;
    if (line.find(" cmd=" + cmd + " ") == std::string::npos &&
        line.find(" cmd=" + cmd + "\r") == std::string::npos && !line.ends_with(" cmd=" + cmd))
      continue;
    ids.push_back(line.substr(3, line.find(' ') - 3));
  }
  return ids;
}

// Polls until `count` connections named `name` are blocked in BLPOP (a
// bounded wait, not a timed check).
std::vector<std::string> await_blocked(redis::Client& admin, std::string const& name,
                                       std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    auto ids = clients_in(admin, name, "blpop");
    if (ids.size() >= count) return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "fewer than " << count << " blocked calls";
  return {};
}

struct Standalone {
  Pool pool;
  std::string const name = "kesta-blocking-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string const key = unique_prefix() + "q";
  std::shared_ptr<redis::Client> admin = redis::make_client(pool.executor(), LiveEnv::get().standalone());

  std::shared_ptr<redis::Client> client() {
    Config config = LiveEnv::get().standalone();
    config.name = name;
    auto made = redis::make_client(pool.executor(), config);
    EXPECT_TRUE(connect(*made));
    return made;
  }
  Standalone() { EXPECT_TRUE(connect(*admin)); }
  ~Standalone() {
    (void)run(*admin, command("DEL", key));
    (void)quit(*admin);
  }
};

TEST(LiveBlocking, ABlockedPopHoldsUpNoOtherCallOfTheClient) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  auto client = s.client();
  Pending pop;
  pop.start(*client, blpop(s.key));
  await_blocked(*s.admin, s.name, 1);
  constexpr int kGets = 10000;
  auto left = std::make_shared<std::atomic<int>>(kGets);
  auto all = std::make_shared<std::promise<void>>();
  for (int i = 0; i < kGets; ++i) {
    client->execute(command("GET", s.key + ":other"), [left, all](redis::Result<Value> got) {
      EXPECT_TRUE(got);
      if (left->fetch_sub(1) == 1) all->set_value();
    });
  }
  ASSERT_EQ(all->get_future().wait_for(kHangBound), std::future_status::ready);
  EXPECT_FALSE(pop.settled());
  ASSERT_TRUE(run(*s.admin, command("RPUSH", s.key, "job")));
  auto popped = pop.get();
  ASSERT_TRUE(popped) << popped.error().message();
  ASSERT_EQ(popped.value().elements.size(), 2u);
  EXPECT_EQ(popped.value().elements[1].bytes, "job");
  EXPECT_TRUE(quit(*client));
}

TEST(LiveBlocking, ANinthCallWaitsForOneOfTheEightPerNode) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  auto client = s.client();
  std::vector<Pending> pops(9);
  for (auto& pop : pops) pop.start(*client, blpop(s.key));
  EXPECT_EQ(await_blocked(*s.admin, s.name, 8).size(), 8u);
  // Nine connections named so: the command connection and the eight blocked.
  auto list = run(*s.admin, command("CLIENT", "LIST"));
  ASSERT_TRUE(list);
  std::size_t named = 0;
  for (std::size_t at = 0; (at = list.value().bytes.find(" name=" + s.name + " ", at)) !=
                           std::string::npos;
       ++at)
    ++named;
  EXPECT_EQ(named, 9u);
  Command push("RPUSH");
  push.key(s.key);
  for (int i = 0; i < 9; ++i) push.arg("v" + std::to_string(i));
  ASSERT_TRUE(run(*s.admin, std::move(push)));
  std::set<std::string> values;
  for (auto& pop : pops) {
    auto popped = pop.get();
    ASSERT_TRUE(popped) << popped.error().message();
    values.insert(popped.value().elements[1].bytes);
  }
  EXPECT_EQ(values.size(), 9u);
  EXPECT_TRUE(quit(*client));
}

TEST(LiveBlocking, QuitUnblocksACallWithoutAPop) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  auto client = s.client();
  Pending pop;
  pop.start(*client, blpop(s.key));
  await_blocked(*s.admin, s.name, 1);
  // A second quit meanwhile ends too (as without blocking calls, it is
  // told the client is gone).
  auto first = std::make_shared<std::promise<redis::Status>>();
  client->quit([first](redis::Status outcome) { first->set_value(std::move(outcome)); });
  (void)quit(*client);
  auto ended = first->get_future();
  ASSERT_EQ(ended.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  auto popped = pop.get();
  ASSERT_TRUE(popped) << popped.error().message();
  EXPECT_EQ(popped.value().type, redis::Type::Nil);  // as when its timeout runs out
  // Nothing is left waiting to take what comes next.
  ASSERT_TRUE(run(*s.admin, command("RPUSH", s.key, "later")));
  auto length = run(*s.admin, command("LLEN", s.key));
  ASSERT_TRUE(length);
  EXPECT_EQ(length.value().integer, 1);
  EXPECT_TRUE(clients_in(*s.admin, s.name, "blpop").empty());
  // Later calls fail as after any quit.
  auto after = run(*client, blpop(s.key));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Unknown Error: Failed to send command to router.");
}

TEST(LiveBlocking, QuitRightAfterTheCallNeitherPopsNorLeavesItsOutcomeUnknown) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  for (int round = 0; round < 5; ++round) {
    auto client = s.client();
    // An idle blocking connection, so that the next call is written at once
    // and may reach the server after quit's CLIENT UNBLOCK.
    Pending warm;
    warm.start(*client, blpop(s.key + ":warm"));
    await_blocked(*s.admin, s.name, 1);
    ASSERT_TRUE(run(*s.admin, command("RPUSH", s.key + ":warm", "w")));
    ASSERT_TRUE(warm.get());
    Pending pop;
    pop.start(*client, blpop(s.key));
    EXPECT_TRUE(quit(*client));
    auto outcome = pop.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome.value().type, redis::Type::Nil);
  }
  EXPECT_TRUE(clients_in(*s.admin, s.name, "blpop").empty());
}

TEST(LiveBlocking, AKilledBlockingConnectionLeavesTheOutcomeUnknown) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  auto client = s.client();
  Pending pop;
  pop.start(*client, blpop(s.key));
  auto ids = await_blocked(*s.admin, s.name, 1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(run(*s.admin, command("CLIENT", "KILL", "ID", ids[0])));
  auto popped = pop.get();
  ASSERT_FALSE(popped);
  EXPECT_EQ(popped.error().message(), kUnknown);
  // The command connection was never touched, and the next blocking call
  // opens a connection of its own again.
  ASSERT_TRUE(run(*client, command("PING")));
  Pending again;
  again.start(*client, blpop(s.key));
  await_blocked(*s.admin, s.name, 1);
  ASSERT_TRUE(run(*s.admin, command("RPUSH", s.key, "x")));
  ASSERT_TRUE(again.get());
  EXPECT_TRUE(quit(*client));
}

TEST(LiveBlocking, ACommandTimeoutDoesNotCutABlockingCallShort) {
  KESTA_NEED_STANDALONE();
  Standalone s;
  Config config = LiveEnv::get().standalone();
  config.name = s.name;
  config.command_timeout = std::chrono::milliseconds(50);
  auto client = redis::make_client(s.pool.executor(), config);
  ASSERT_TRUE(connect(*client));
  Pending pop;
  pop.start(*client, blpop(s.key));
  await_blocked(*s.admin, s.name, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pop.settled());
  ASSERT_TRUE(run(*s.admin, command("RPUSH", s.key, "x")));
  ASSERT_TRUE(pop.get());
  EXPECT_TRUE(quit(*client));
}

// Which of `ports` serves `slot`, from a CLUSTER SLOTS reply; ports.size()
// when none does.
std::size_t owner_port_index(Value const& slots, std::uint16_t slot,
                             std::vector<std::uint16_t> const& ports) {
  for (Value const& range : slots.elements) {
    if (range.elements[0].integer > slot || slot > range.elements[1].integer) continue;
    for (std::size_t n = 0; n < ports.size(); ++n) {
      if (ports[n] == range.elements[2].elements[1].integer) return n;
    }
  }
  return ports.size();
}

TEST(LiveBlocking, EachMasterOfAClusterServesABlockedCallAndAMovedIsFollowed) {
  KESTA_NEED_CLUSTER();
  auto const& env = LiveEnv::get();
  Pool pool;
  std::string const name = "kesta-blocking-cluster-" + std::to_string(::getpid());
  Config config = env.cluster();
  config.name = name;
  auto client = redis::make_client(pool.executor(), config);
  ASSERT_TRUE(connect(*client));
  std::vector<std::shared_ptr<redis::Client>> nodes;
  for (auto port : env.cluster_ports) {
    Config one;
    one.server = redis::Centralized{env.node(port)};
    nodes.push_back(redis::make_client(pool.executor(), one));
    ASSERT_TRUE(connect(*nodes.back()));
  }
  // One key served by each node, from the cluster's own map.
  std::string const prefix = unique_prefix();
  std::vector<std::string> keys(nodes.size());
  auto slots = run(*nodes[0], command("CLUSTER", "SLOTS"));
  ASSERT_TRUE(slots);
  for (int i = 0; i < 400; ++i) {
    std::string const key = prefix + std::to_string(i);
    std::size_t const n = owner_port_index(slots.value(), redis::key_slot(key), env.cluster_ports);
    if (n < keys.size() && keys[n].empty()) keys[n] = key;
  }
  std::vector<Pending> pops(nodes.size());
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    ASSERT_FALSE(keys[n].empty());
    pops[n].start(*client, blpop(keys[n]));
  }
  for (std::size_t n = 0; n < nodes.size(); ++n) EXPECT_EQ(await_blocked(*nodes[n], name, 1).size(), 1u);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    Command push("RPUSH");
    push.key(keys[n]).arg("v");
    ASSERT_TRUE(run(*client, std::move(push)));
  }
  for (auto& pop : pops) {
    auto popped = pop.get();
    ASSERT_TRUE(popped) << popped.error().message();
  }
  // Sent to the wrong master (routed by its timeout argument "0", marked as
  // its key): the MOVED is followed to the node that serves the list.
  std::size_t const wrong = owner_port_index(slots.value(), redis::key_slot("0"), env.cluster_ports);
  std::size_t const right = (wrong + 1) % nodes.size();
  Command misrouted("BLPOP");
  misrouted.arg(keys[right]).key("0").mark_blocking().mark_isolated();
  Pending moved;
  moved.start(*client, std::move(misrouted));
  EXPECT_EQ(await_blocked(*nodes[right], name, 1).size(), 1u);
  Command push("RPUSH");
  push.key(keys[right]).arg("m");
  ASSERT_TRUE(run(*client, std::move(push)));
  auto popped = moved.get();
  ASSERT_TRUE(popped) << popped.error().message();
  EXPECT_EQ(popped.value().elements[1].bytes, "m");
  EXPECT_TRUE(quit(*client));
  for (auto& node : nodes) (void)quit(*node);
}

}  // namespace
}  // namespace kesta::test
