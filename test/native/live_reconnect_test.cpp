// Reconnection limits, with a loopback listener that accepts connections and
// hangs up as soon as a command arrives. RESP2 without credentials sends no
// handshake, so every connection it accepts counts as a success.
#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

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
