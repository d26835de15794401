// Cluster discovery against a loopback node that takes the connection and
// then never answers: the connect timeout covers CLUSTER SLOTS, the next
// seed is tried, and quit during discovery leaves no connection open.
#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "test/native/live_env.hpp"
#include "test/native/silent_listener.hpp"

namespace kesta::test {
namespace {

using namespace std::chrono_literals;

// Puts local listeners into a client's seed list, starts the client on its own pool, and compares
// the outcome it reports with the connections the listeners counted. Only the first test needs a
// real cluster; the other two run on loopback alone. Locals are destroyed in reverse order, so
// each client handle goes before the pool whose executor it was given.
redis::Node loopback(std::uint16_t port) {
  return {std::make_shared<const std::string>("127.0.0.1"), port};
}

TEST(LiveDiscovery, ASeedThatNeverAnswersTimesOutAndTheNextIsTried) {
  KESTA_NEED_CLUSTER();
  SilentListener silent;
  Pool pool;
  redis::Config config = LiveEnv::get().cluster();
  auto& seeds = std::get<redis::Clustered>(config.server).nodes;
  // Goes ahead of the real seeds: behind them, discovery could succeed without contacting it, and
  // the count of 1 below would fail.
  seeds.insert(seeds.begin(), loopback(silent.port()));
  config.protocol = redis::Protocol::Resp2;  // no handshake: CLUSTER SLOTS is what hangs
  config.connect_timeout = 300ms;
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(silent.accepted(), 1);
  auto stored = run(*client, command("PING"));
  EXPECT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(quit(*client));
}

TEST(LiveDiscovery, EverySeedSilentFailsWithTheTimeout) {
  SilentListener first, second;
  Pool pool;
  redis::Config config;
  config.server = redis::Clustered{{loopback(first.port()), loopback(second.port())}};
  config.connect_timeout = 200ms;
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, redis::ErrorKind::Io) << connected.error().message();
  // A refused connection is an Io error too, so the kind alone would not prove that the limit ran
  // out.
  EXPECT_NE(connected.error().details.find("TimedOut"), std::string::npos)
      << connected.error().message();
  // Exactly one connection each: both seeds were tried, and neither was tried again.
  EXPECT_EQ(first.accepted(), 1);
  EXPECT_EQ(second.accepted(), 1);
}

TEST(LiveDiscovery, QuitDuringDiscoveryClosesItsConnection) {
  SilentListener silent;
  Pool pool;
  redis::Config config;
  config.server = redis::Clustered{{loopback(silent.port())}};
  auto client = redis::make_client(pool.executor(), config);  // the default 10 s limit
  client->run();
  // Sleeps at most 200 x 10 ms = 2 s, so quit comes well inside the 10 s limit, while discovery is
  // still waiting.
  for (int i = 0; i < 200 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.accepted(), 1);
  EXPECT_TRUE(quit(*client));
  auto waited = wait_for<redis::Status>(
      [&](redis::StatusHandler done) { client->wait_connected(std::move(done)); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Unknown Error: Failed to send command to router.");
  // The listener notices the close on its own time, hence the polling; another 2 s still ends
  // before the connect limit could close the connection instead.
  for (int i = 0; i < 200 && silent.closed_by_peer() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.closed_by_peer(), 1);
  auto later = run(*client, command("PING"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Unknown Error: Failed to send command to router.");
}

}  // namespace
}  // namespace kesta::test
