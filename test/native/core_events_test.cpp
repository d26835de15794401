// What the router core tells its observer, fed as events without a server:
// a lost connection, counted reconnections, the stop (with its error, or
// none after quit), a map that changed; and the node that cluster errors
// name in their address.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redis/cluster/router_core.hpp"
#include "redis/command.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Type = ClientEvent::Type;

// Keeps the events in order of arrival. The core calls it directly from the method being fed, so a
// test can read the list as soon as that call returns.
struct Recorder final : ClientObserver {
  void notify(ClientEvent event) noexcept override { events.push_back(std::move(event)); }
  std::vector<ClientEvent> events;
};

Node node(std::uint16_t port) { return {std::make_shared<const std::string>("127.0.0.1"), port}; }

// Drives the core by hand: time moves only when a test moves it, and no socket exists. The test
// plays the network by calling opened, lost, open_failed or answered.
struct Fed {
  explicit Fed(Config config) : core(config, 7) {}
  // Moves the clock, fires what is due and throws away the actions the core asks for. A test that
  // needs those actions must read them before its next step.
  void step(RouterCore::Time at) {
    now = at;
    core.timer(now);
    core.actions().clear();
  }
  RouterCore core;
  RouterCore::Time now = RouterCore::Time{} + 1000h;
};

// The recorder is shared: the config hands it to the core while the test keeps its own pointer to
// read the events.
Config standalone(std::shared_ptr<Recorder> const& recorder, unsigned attempts) {
  Config config;
  config.server = Centralized{node(7001)};
  config.reconnect.max_attempts = attempts;
  config.observer = recorder;
  return config;
}

// The loss leads to attempt 1, and the first two refused logins lead to attempts 2 and 3. The
// third refusal finds no attempt left and ends in Stop, which makes six events.
TEST(CoreEvents, ALossThenCountedAttemptsThenTheStop) {
  auto recorder = std::make_shared<Recorder>();
  Fed fed(standalone(recorder, 3));
  fed.core.start(fed.now);
  fed.core.opened(0, fed.now);
  fed.core.lost(0, Error{ErrorKind::Io, "gone", "127.0.0.1:7001"}, {}, fed.now);
  for (int i = 0; i < 3; ++i) {
    // The wait must exceed the longest delay, checked below as 100ms, or the attempt would not be
    // due when its failure is fed.
    fed.step(fed.now + 200ms);
    fed.core.open_failed(
        0, Error{ErrorKind::Authentication, "WRONGPASS invalid username-password pair"}, fed.now);
  }
  std::vector<Type> types;
  for (ClientEvent const& event : recorder->events) types.push_back(event.type);
  EXPECT_EQ(types, (std::vector<Type>{Type::Connect, Type::Disconnect, Type::Reconnecting,
                                      Type::Reconnecting, Type::Reconnecting, Type::Stop}));
  auto const& events = recorder->events;
  EXPECT_EQ(events[0].address, "127.0.0.1:7001");
  EXPECT_EQ(events[1].error->message(), "IO Error: gone");
  for (unsigned i = 0; i < 3; ++i) {
    // Attempts count from 1. The delay is checked by its bounds only, so its exact value may
    // change.
    EXPECT_EQ(events[2 + i].attempt, i + 1);
    EXPECT_GE(events[2 + i].delay, 1ms);
    EXPECT_LE(events[2 + i].delay, 100ms);
  }
  ASSERT_TRUE(events[5].error);
  // The stop's error says that the attempts ran out; what went wrong on the last one is in cause.
  EXPECT_EQ(events[5].error->message(), "Canceled: Max reconnection attempts reached.");
  // Each reconnection says what made it needed, and the stop what the last
  // attempt met: the loss first, then the refused login.
  std::string const refused = "Authentication Error: WRONGPASS invalid username-password pair";
  ASSERT_TRUE(events[2].cause);
  EXPECT_EQ(events[2].cause->message(), "IO Error: gone");
  for (std::size_t i : {3u, 4u, 5u}) {
    ASSERT_TRUE(events[i].cause) << i;
    EXPECT_EQ(events[i].cause->message(), refused) << i;
  }
}

TEST(CoreEvents, QuitStopsWithoutAnError) {
  auto recorder = std::make_shared<Recorder>();
  Fed fed(standalone(recorder, 6));
  fed.core.start(fed.now);
  fed.core.opened(0, fed.now);
  // Clearing first leaves only what quit itself asks for, so the loop below picks up no earlier
  // request.
  fed.core.actions().clear();
  fed.core.quit([](Status) {}, fed.now);
  // QUIT is answered by a closed connection: closed all the same.
  Multiplexer::Unanswered unanswered;
  for (RouterCore::Action& action : fed.core.actions()) {
    if (auto* send = std::get_if<action::Send>(&action)) {
      // The request that was sent is handed back as written but unanswered, just as a connection
      // would report it when the server closes without a reply.
      unanswered.written.push_back(send->request);
    }
  }
  fed.core.lost(0, Error{ErrorKind::Io, "closed"}, std::move(unanswered), fed.now);
  ASSERT_EQ(recorder->events.size(), 2u);  // no disconnect while quitting
  EXPECT_EQ(recorder->events[1].type, Type::Stop);
  EXPECT_FALSE(recorder->events[1].error);
  EXPECT_FALSE(recorder->events[1].cause);
}

// Six reconnections are allowed, yet the first failure stops the core: the attempts apply only
// once a connection has been open.
TEST(CoreEvents, AFailedFirstConnectionStopsSilently) {
  auto recorder = std::make_shared<Recorder>();
  Fed fed(standalone(recorder, 6));
  fed.core.start(fed.now);
  fed.core.open_failed(0, Error{ErrorKind::Io, "refused"}, fed.now);
  EXPECT_TRUE(fed.core.stopped());
  EXPECT_TRUE(recorder->events.empty());  // conn rejects instead
}

TEST(CoreEvents, AChangedMapIsATopology) {
  auto recorder = std::make_shared<Recorder>();
  Config config;
  config.server = Clustered{{node(7001)}};
  config.observer = recorder;
  Fed fed(config);
  fed.core.start(fed.now);
  std::vector<SlotRange> const two = {{0, 8000, node(7001)}, {8001, 16383, node(7002)}};
  // The node given with the map is the one it was read from, and it counts as connected; this is
  // the first Connect. The first map is no change, so it gives no Topology.
  fed.core.discovered(two, node(7001), fed.now);
  // The core refers to nodes by number, so the id of the second master is looked up once the map
  // has named it.
  fed.core.opened(fed.core.node_id(node(7002)), fed.now);
  fed.core.discovered(two, std::nullopt, fed.now + 200ms);  // the same map: nothing
  std::vector<SlotRange> const three = {
      {0, 5000, node(7001)}, {5001, 8000, node(7003)}, {8001, 16383, node(7002)}};
  // The range 5001 to 8000 moves from the first node to a third one. That is the one Topology,
  // with three masters; the new node is never opened here, so no third Connect follows.
  fed.core.discovered(three, std::nullopt, fed.now + 400ms);
  std::vector<Type> types;
  for (ClientEvent const& event : recorder->events) types.push_back(event.type);
  EXPECT_EQ(types, (std::vector<Type>{Type::Connect, Type::Connect, Type::Topology}));
  EXPECT_EQ(recorder->events.back().masters, 3u);
}

// One server serving every slot, and a GET of slot 100 sent to it.
struct OneMasterCluster {
  // The map must be known before submit, so that slot 100 has a node to go to. The actions of the
  // start are cleared first, leaving those of the request.
  OneMasterCluster() : fed(config()) {
    fed.core.start(fed.now);
    fed.core.discovered({{0, 16383, node(7001)}}, node(7001), fed.now);
    fed.core.actions().clear();
    Command("GET").arg("k").encode_to(request->commands);
    // Set by hand and not hashed from the key; the core routes by this number.
    request->slot = 100;
    // The callback holds this, so the object must not be copied or moved while the request is
    // pending.
    request->single = [this](Result<Value> r) { got = std::move(r); };
    fed.core.submit(request, fed.now);
  }
  static Config config() {
    Config config;
    config.server = Clustered{{node(7001)}};
    // With no redirections allowed, a MOVED reply is not followed and reaches the caller as an
    // error.
    config.max_redirections = 0;
    return config;
  }
  Fed fed;
  RequestPtr request = std::make_shared<Request>();
  // Empty until the request settles, which tells "still waiting" from "failed".
  std::optional<Result<Value>> got;
};

TEST(CoreAddresses, AClusterRefusalNamesTheNodeThatGaveIt) {
  OneMasterCluster cluster;
  // The reply points to port 7002, but the address must be that of port 7001, the node that
  // answered.
  cluster.request->replies = {Value::error("MOVED 100 127.0.0.1:7002")};
  cluster.fed.core.answered(0, cluster.request, cluster.fed.now);
  ASSERT_TRUE(cluster.got && !*cluster.got);
  EXPECT_EQ(cluster.got->error().message(), "Cluster Error: MOVED 100 127.0.0.1:7002");
  EXPECT_EQ(cluster.got->error().address, "127.0.0.1:7001");
}

TEST(CoreAddresses, ASlotNobodyServesNamesTheNodeTheMapGivesIt) {
  OneMasterCluster cluster;
  Multiplexer::Unanswered unanswered;
  unanswered.waiting.push_back(cluster.request);  // never written: it waits for its slot
  cluster.fed.core.lost(0, Error{ErrorKind::Io, "gone"}, std::move(unanswered), cluster.fed.now);
  // Up to 120 steps of 100ms give the core 12 seconds of fed time to give up, and the loop ends as
  // soon as the request settles. No connection is ever reported open, so the slot stays unserved.
  for (int i = 0; i < 120 && !cluster.got; ++i) cluster.fed.step(cluster.fed.now + 100ms);
  ASSERT_TRUE(cluster.got && !*cluster.got);
  EXPECT_EQ(cluster.got->error().message(), "Cluster Error: No connection serves slot 100.");
  EXPECT_EQ(cluster.got->error().address, "127.0.0.1:7001");
}

}  // namespace
}  // namespace kesta::redis
