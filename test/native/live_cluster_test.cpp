// The protocol client against a real 3-master cluster: slot routing,
// pipelines across nodes, and redirections provoked by migrating a slot.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "redis/command.hpp"
#include "test/native/live_env.hpp"

namespace kesta::test {
namespace {

using redis::Command;
using redis::Config;
using redis::Value;

// Uses key() instead of arg() because the client picks the node from the argument marked as the
// key. Returning by value lets callers append further arguments, as the XADD calls below do.
Command keyed(std::string_view name, std::string const& key) {
  Command c(name);
  c.key(key);
  return c;
}

// The value is a plain argument and has no part in choosing the slot.
Command keyed(std::string_view name, std::string const& key, std::string const& value) {
  Command c(name);
  c.key(key).arg(value);
  return c;
}

// Plain connections to every cluster node, for checks behind the client's back.
struct Nodes {
  // Each client here is Centralized, so it talks to its one node and shows what that node itself
  // answers, with no cluster routing in between.
  explicit Nodes(Pool& pool) {
    auto const& env = LiveEnv::get();
    for (auto port : env.cluster_ports) {
      Config config;
      config.server = redis::Centralized{env.node(port)};
      auto client = redis::make_client(pool.executor(), config);
      auto connected = connect(*client);
      EXPECT_TRUE(connected) << connected.error().message();
      auto id = run(*client, command("CLUSTER", "MYID"));
      EXPECT_TRUE(id);
      // An entry is added even when the call failed, so that ids keeps the same indexes as ports
      // and clients.
      ids.push_back(id ? id.value().bytes : "");
      ports.push_back(port);
      clients.push_back(client);
    }
  }
  ~Nodes() {
    for (auto& c : clients) (void)quit(*c);
  }
  // Index of the node serving `slot`, from the cluster's own answer.
  std::size_t owner_of(std::uint16_t slot) {
    // Asked afresh on each call, so the answer follows a slot that has moved since. In the reply a
    // range holds its first slot, its last slot (both inclusive) and then its master, whose second
    // element is the port. A range 0 to 5460 thus covers slot 0 and slot 5460 alike.
    auto slots = run(*clients[0], command("CLUSTER", "SLOTS"));
    EXPECT_TRUE(slots);
    for (Value const& range : slots.value().elements) {
      if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
        auto port = range.elements[2].elements[1].integer;
        for (std::size_t i = 0; i < ports.size(); ++i)
          if (ports[i] == port) return i;
      }
    }
    ADD_FAILURE() << "no owner for slot " << slot;
    // Index 0 only lets the caller go on; the failure is already recorded.
    return 0;
  }
  // A counter from INFO: `name` (calls= or count=) on the line of `field`.
  std::int64_t stat(std::size_t node, std::string const& section, std::string const& field,
                    std::string const& name) {
    auto info = run(*clients[node], command("INFO", section));
    EXPECT_TRUE(info);
    std::string const& text = info.value().bytes;
    // For a line such as "cmdstat_asking:calls=3,usec=9", the search finds the field, then
    // "calls=" after it, and stoll stops at the comma, giving 3. The server lists a counter only
    // once it has been hit, so a missing line counts as 0.
    std::size_t line = text.find(field + ":");
    if (line == std::string::npos) return 0;
    std::size_t at = text.find(name + "=", line);
    return std::stoll(text.substr(at + name.size() + 1));
  }
  // The three vectors run in parallel: index n means the same node in each, and owner_of returns
  // such an index.
  std::vector<std::shared_ptr<redis::Client>> clients;
  std::vector<std::string> ids;
  std::vector<std::uint16_t> ports;
};

TEST(LiveCluster, KeysLiveOnTheNodeThatOwnsTheirSlot) {
  KESTA_NEED_CLUSTER();
  Pool pool;
  Nodes nodes(pool);
  auto client = redis::make_client(pool.executor(), LiveEnv::get().cluster());
  auto connected = connect(*client);
  ASSERT_TRUE(connected) << connected.error().message();
  std::string const prefix = unique_prefix();
  std::set<std::size_t> owners_used;
  for (int i = 0; i < 40; ++i) {
    std::string key = prefix + std::to_string(i);
    ASSERT_TRUE(run(*client, keyed("SET", key, "v" + std::to_string(i))));
    auto slot = run(*nodes.clients[0], command("CLUSTER", "KEYSLOT", key));
    ASSERT_TRUE(slot);
    // The slot computed locally must equal the server's, or the client would route to the wrong
    // node and get by only through redirections.
    ASSERT_EQ(slot.value().integer, redis::key_slot(key));
    std::size_t owner = nodes.owner_of(static_cast<std::uint16_t>(slot.value().integer));
    owners_used.insert(owner);
    for (std::size_t n = 0; n < nodes.clients.size(); ++n) {
      auto here = run(*nodes.clients[n],
                      command("CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot.value().integer)));
      ASSERT_TRUE(here);
      // COUNTKEYSINSLOT counts only what the asked node holds itself, so the count is positive on
      // the owner and zero on the others. Keys of other tests in the same slot do not disturb
      // this, as they live on the same owner.
      EXPECT_EQ(here.value().integer > 0, n == owner) << key << " on node " << n;
    }
    auto got = run(*client, keyed("GET", key));
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value().bytes, "v" + std::to_string(i));
  }
  EXPECT_EQ(owners_used.size(), nodes.clients.size());  // 40 keys reach every master

  // Keyless commands go to one node, once.
  auto echo = run(*client, command("ECHO", "hi"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo.value().bytes, "hi");
  EXPECT_TRUE(quit(*client));
}

TEST(LiveCluster, PipelineSplitsByNodeAndKeepsQueueOrder) {
  KESTA_NEED_CLUSTER();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().cluster());
  ASSERT_TRUE(connect(*client));
  std::string const prefix = unique_prefix();
  std::vector<Command> batch;
  for (int i = 0; i < 30; ++i)
    batch.push_back(keyed("SET", prefix + std::to_string(i), std::to_string(i)));
  for (int i = 0; i < 30; ++i) batch.push_back(keyed("GET", prefix + std::to_string(i)));
  // The keys spread over several nodes, so the replies have to be put back in queue order: the
  // SETs fill 0 to 29 and the GETs 30 to 59. Reply 37, for example, must be "7".
  auto replies = run_batch(*client, std::move(batch));
  ASSERT_TRUE(replies) << replies.error().message();
  ASSERT_EQ(replies.value().size(), 60u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(replies.value()[30 + i].bytes, std::to_string(i));

  // One stream key: all on one node; the refused middle entry fails the batch.
  std::string const stream = prefix + "{s}";
  // A stream id must be greater than the last one, so 1-0 after 5-0 is refused while 6-0 is
  // accepted. The batch reports an error, yet nothing is rolled back: the stream keeps two
  // entries.
  auto partial = run_batch(*client, {keyed("XADD", stream, "5-0").arg("f").arg("1"),
                                     keyed("XADD", stream, "1-0").arg("f").arg("2"),
                                     keyed("XADD", stream, "6-0").arg("f").arg("3")});
  ASSERT_FALSE(partial);
  auto length = run(*client, keyed("XLEN", stream));
  ASSERT_TRUE(length);
  EXPECT_EQ(length.value().integer, 2);
  EXPECT_TRUE(quit(*client));
}

// The first seed refuses connections; discovery goes on to the next one.
TEST(LiveCluster, DiscoveryTriesEachSeedInEitherProtocol) {
  KESTA_NEED_CLUSTER();
  std::uint16_t refused = 0;
  {
    // Binding to port 0 gets a free port from the system. The acceptor closes at the end of the
    // block, so nothing listens there when the client tries it.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused = acceptor.local_endpoint().port();
  }
  Pool pool;
  std::string const prefix = unique_prefix();
  for (redis::Protocol protocol : {redis::Protocol::Resp2, redis::Protocol::Resp3}) {
    Config config = LiveEnv::get().cluster();
    auto& nodes = std::get<redis::Clustered>(config.server).nodes;
    // Inserted at the front, so that the dead seed comes before the working ones. The reference
    // points into config, which is why this must precede make_client.
    nodes.insert(nodes.begin(), LiveEnv::get().node(refused));
    config.protocol = protocol;
    auto client = redis::make_client(pool.executor(), config);
    auto connected = connect(*client);
    ASSERT_TRUE(connected) << connected.error().message();
    for (int i = 0; i < 10; ++i) {
      std::string key = prefix + std::to_string(i);
      // The value is the key itself, so a reply that belonged to another key would be noticed.
      ASSERT_TRUE(run(*client, keyed("SET", key, key)));
      auto got = run(*client, keyed("GET", key));
      ASSERT_TRUE(got);
      EXPECT_EQ(got.value().bytes, key);
    }
    EXPECT_TRUE(quit(*client));
  }
}

TEST(LiveCluster, DatabaseOtherThanZeroIsRefusedByTheCluster) {
  KESTA_NEED_CLUSTER();
  Pool pool;
  Config config = LiveEnv::get().cluster();
  // The refusal comes from the server's answer to SELECT, and connect must pass it on as its own
  // failure.
  config.database = 1;
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_FALSE(connected);
  // rfind with position 0 matches only at the start, so this is a prefix check that allows further
  // server text after it.
  EXPECT_EQ(connected.error().message().rfind(
                "Unknown Error: ERR SELECT is not allowed in cluster mode", 0),
            0u)
      << connected.error().message();
}

// Needs no cluster: with no seed to try, connect fails on the configuration alone.
TEST(LiveCluster, EmptyNodeListFailsClearly) {
  Pool pool;
  Config config;
  config.server = redis::Clustered{};
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "Config Error: The cluster node list is empty.");
}

TEST(LiveCluster, ReconnectsANodeWhoseConnectionWasKilled) {
  KESTA_NEED_CLUSTER();
  Pool pool;
  Nodes nodes(pool);
  auto client = redis::make_client(pool.executor(), LiveEnv::get().cluster());
  ASSERT_TRUE(connect(*client));
  std::string const prefix = unique_prefix();
  // The second round kills the connection that replaced the first, so recovery is shown to work
  // more than once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A keyless command goes to the master of slot 0.
    auto id = run(*client, command("CLIENT", "ID"));
    ASSERT_TRUE(id);
    // Client ids are counted per node, so the kill has to go to the node that issued this one;
    // elsewhere the same number could be another connection.
    std::size_t const owner = nodes.owner_of(0);
    auto killed = run(*nodes.clients[owner],
                      command("CLIENT", "KILL", "ID", std::to_string(id.value().integer)));
    ASSERT_TRUE(killed) << killed.error().message();
    EXPECT_EQ(killed.value().integer, 1);
    // Keys on every node work again, through the new connection as well. A
    // SET written on the dying connection before the loss is seen fails
    // saying its outcome is unknown; sent again by the caller, it lands.
    for (int i = 0; i < 12; ++i) {
      std::string key = prefix + std::to_string(round) + ":" + std::to_string(i);
      auto stored = run(*client, keyed("SET", key, "x"));
      // Only the unknown-outcome error is retried; any other fails the test. Sending twice does no
      // harm here, since a SET of the same value ends in the same state.
      if (!stored &&
          stored.error().message().find("may or may not have been applied") != std::string::npos)
        stored = run(*client, keyed("SET", key, "x"));
      ASSERT_TRUE(stored) << stored.error().message();
    }
    auto after = run(*client, command("CLIENT", "ID"));
    ASSERT_TRUE(after);
    // The server never reuses a client id, so a different one proves that the command went over a
    // new connection.
    EXPECT_NE(after.value().integer, id.value().integer);
  }
  EXPECT_TRUE(quit(*client));
}

// Moves the slot of one key to another master while the client runs: first
// half-way (the old owner answers ASK), then for good (MOVED), then back.
TEST(LiveCluster, FollowsAskAndMovedWhileASlotMigrates) {
  KESTA_NEED_CLUSTER();
  Pool pool;
  Nodes nodes(pool);
  auto client = redis::make_client(pool.executor(), LiveEnv::get().cluster());
  ASSERT_TRUE(connect(*client));
  std::string const key = unique_prefix() + "migrating";
  std::string const slot = std::to_string(redis::key_slot(key));
  ASSERT_TRUE(run(*client, keyed("SET", key, "payload")));

  std::size_t const from = nodes.owner_of(redis::key_slot(key));
  // The next node, wrapping around: with three nodes, index 2 moves to 0.
  std::size_t const to = (from + 1) % nodes.clients.size();
  // ASSERT_TRUE returns from this lambda only, so after a failed step the test still goes on to
  // the next.
  auto expect_ok = [](redis::Result<Value> r) { ASSERT_TRUE(r) << r.error().message(); };
  // Other tests' keys may share the slot: they go along before it changes hands.
  auto migrate_rest = [&](std::size_t a, std::size_t b) {
    // A node refuses to give up a slot while it still holds keys in it, so this must run before
    // SETSLOT NODE. It takes up to 1000 keys, and returns early when there are none, as MIGRATE
    // needs at least one.
    auto keys = run(*nodes.clients[a], command("CLUSTER", "GETKEYSINSLOT", slot, "1000"));
    ASSERT_TRUE(keys) << keys.error().message();
    if (keys.value().elements.empty()) return;
    redis::Command migrate("MIGRATE");
    migrate.arg(LiveEnv::get().host)
        .arg(std::to_string(nodes.ports[b]))
        .arg("")
        .arg("0")
        .arg("5000")
        .arg("KEYS");
    for (Value const& other : keys.value().elements) migrate.arg(other.bytes);
    expect_ok(run(*nodes.clients[a], std::move(migrate)));
  };
  auto move_slot = [&](std::size_t a, std::size_t b, bool finish) {
    // The target is set to importing before the source is set to migrating. Once the source
    // answers ASK, the target must already accept the key after ASKING; otherwise it would send
    // the client back with MOVED.
    expect_ok(
        run(*nodes.clients[b], command("CLUSTER", "SETSLOT", slot, "IMPORTING", nodes.ids[a])));
    expect_ok(
        run(*nodes.clients[a], command("CLUSTER", "SETSLOT", slot, "MIGRATING", nodes.ids[b])));
    // Moving the key leaves it absent from the source, which still owns the slot. That is the
    // state in which the source answers ASK.
    expect_ok(run(*nodes.clients[a],
                  command("MIGRATE", LiveEnv::get().host, std::to_string(nodes.ports[b]), "", "0",
                          "5000", "KEYS", key)));
    if (!finish) return;
    migrate_rest(a, b);
    // Every node is told directly, so the new owner is known everywhere at once, without waiting
    // for the nodes to tell each other. owner_of, which asks node 0, relies on that too.
    for (std::size_t n = 0; n < nodes.clients.size(); ++n) {
      expect_ok(run(*nodes.clients[n], command("CLUSTER", "SETSLOT", slot, "NODE", nodes.ids[b])));
    }
  };

  // Half-way: the key is on the target, the source answers ASK.
  move_slot(from, to, false);
  // The right value alone would not show how it was reached. A growing ASKING count on the target
  // proves that the client went through the redirection.
  auto asking_before = nodes.stat(to, "commandstats", "cmdstat_asking", "calls");
  auto got = run(*client, keyed("GET", key));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value().bytes, "payload");
  EXPECT_GT(nodes.stat(to, "commandstats", "cmdstat_asking", "calls"), asking_before);

  // Done: the client's map is stale and the source answers MOVED.
  migrate_rest(from, to);
  for (std::size_t n = 0; n < nodes.clients.size(); ++n) {
    expect_ok(run(*nodes.clients[n], command("CLUSTER", "SETSLOT", slot, "NODE", nodes.ids[to])));
  }
  // An ASK redirection does not change a slot's owner, so the client still sends to the source and
  // makes its MOVED count grow.
  auto moved_before = nodes.stat(from, "errorstats", "errorstat_MOVED", "count");
  got = run(*client, keyed("GET", key));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value().bytes, "payload");
  EXPECT_GT(nodes.stat(from, "errorstats", "errorstat_MOVED", "count"), moved_before);
  // Written while the target owns the slot, so reading "after" once the slot is back shows that
  // the new value travelled with it.
  ASSERT_TRUE(run(*client, keyed("SET", key, "after")));

  // And back, so the cluster is as it was.
  move_slot(to, from, true);
  // The slot has changed hands again, so the client has to find the original owner for this read.
  got = run(*client, keyed("GET", key));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got.value().bytes, "after");
  EXPECT_TRUE(quit(*client));
}

}  // namespace
}  // namespace kesta::test
