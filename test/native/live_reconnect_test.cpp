// Reconnection limits, with a loopback listener that accepts connections and
// hangs up as soon as a command arrives. RESP2 without credentials sends no
// handshake, so every connection it accepts counts as a success.
#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/native/live_env.hpp"

namespace kesta::test {
namespace {

using redis::ErrorKind;

class HangUpListener {
 public:
  HangUpListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HangUpListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int deliveries() const { return deliveries_; }
  // Refuse new connections from now on.
  void close() {
    std::promise<void> closed;
    asio::post(io_, [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::array<char, 512>>();
      peer->async_read_some(asio::buffer(*buffer),
                            [this, peer, buffer](std::error_code read_ec, std::size_t n) {
                              if (!read_ec && n > 0) ++deliveries_;
                              peer->close();
                            });
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> deliveries_{0};
};

redis::Config config_for(HangUpListener const& listener) {
  redis::Config config;
  config.server =
      redis::Centralized{{std::make_shared<const std::string>("127.0.0.1"), listener.port()}};
  config.protocol = redis::Protocol::Resp2;
  return config;
}

// Each loss is followed by a successful reconnection, so the reconnection
// count starts over every time while the command uses up its attempts.
TEST(LiveReconnect, UnansweredCommandIsRetriedUntilItsAttemptsAreUsedUp) {
  for (unsigned attempts : {3u, 8u}) {
    SCOPED_TRACE(attempts);
    HangUpListener listener;
    Pool pool;
    redis::Config config = config_for(listener);
    config.max_attempts_per_command = attempts;  // 8 needs 7 reconnections, more than 6
    auto client = redis::make_client(pool.executor(), config);
    ASSERT_TRUE(connect(*client));
    auto reply = run(*client, command("PING"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::Io) << reply.error().message();
    EXPECT_EQ(listener.deliveries(), static_cast<int>(attempts));
    EXPECT_TRUE(quit(*client));
  }
}

// Each connection hangs up on the first bytes it gets: a write is lost
// after it reached the server, so it fails once with an unknown outcome and
// is never written again; a read goes again until its attempts run out.
TEST(LiveReconnect, WrittenWritesAreNeverSentAgainReadsAre) {
  std::string const unknown =
      "IO Error: Connection lost after the command was sent; it may or may not have been "
      "applied.";
  struct Case {
    char const* name;
    std::vector<redis::Command> commands;  // one: execute; more: a batch
    int deliveries;
    bool outcome_unknown;
  };
  auto keyed = [](std::string_view name, std::vector<std::string> args) {
    redis::Command c(name);
    c.key(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) c.arg(args[i]);
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"HINCRBY", {keyed("HINCRBY", {"h", "f", "1"})}, 1, true});
  cases.push_back({"SET", {keyed("SET", {"k", "v"})}, 1, true});
  cases.push_back({"FCALL", {command("FCALL", "f", "0")}, 1, true});
  cases.push_back({"GET", {keyed("GET", {"k"})}, 3, false});
  cases.push_back({"hmget in lower case", {keyed("hmget", {"h", "f"})}, 3, false});
  cases.push_back({"FCALL_RO", {command("FCALL_RO", "f", "0")}, 3, false});
  cases.push_back({"XADD batch",
                   {keyed("XADD", {"s", "*", "a", "1"}), keyed("XADD", {"s", "*", "a", "2"}),
                    keyed("XADD", {"s", "*", "a", "3"})},
                   1,
                   true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangUpListener listener;
    Pool pool;
    auto client = redis::make_client(pool.executor(), config_for(listener));
    ASSERT_TRUE(connect(*client));
    std::optional<redis::Error> failure;
    if (c.commands.size() == 1) {
      auto reply = run(*client, std::move(c.commands[0]));
      ASSERT_FALSE(reply);
      failure = reply.error();
    } else {
      auto replies = run_batch(*client, std::move(c.commands));
      ASSERT_FALSE(replies);
      failure = replies.error();
    }
    EXPECT_EQ(failure->kind, ErrorKind::Io);
    if (c.outcome_unknown) {
      EXPECT_EQ(failure->message(), unknown);
    } else {
      EXPECT_NE(failure->message(), unknown);
    }
    EXPECT_EQ(listener.deliveries(), c.deliveries);
    EXPECT_TRUE(quit(*client));
  }
}

TEST(LiveReconnect, ExhaustedReconnectionStopsTheClient) {
  HangUpListener listener;
  Pool pool;
  auto client = redis::make_client(pool.executor(), config_for(listener));
  ASSERT_TRUE(connect(*client));
  listener.close();
  std::string const exhausted = "Canceled: Max reconnection attempts reached.";
  // Written once, lost with the connection, then held while reconnection
  // is refused six times.
  auto pending = run(*client, command("PING"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), exhausted);
  auto later = run(*client, command("PING"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), exhausted);
  auto waited = wait_for<redis::Status>(
      [&](redis::StatusHandler done) { client->wait_connected(std::move(done)); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), exhausted);
}

}  // namespace
}  // namespace kesta::test
