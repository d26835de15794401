// A loopback peer for the tests: accepts connections, reads and drops
// everything, and answers nothing.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "redis/config.hpp"

namespace kesta::test {

// Runs an io_context on a background thread, where one loop accepts connections and a read loop
// per connection drains it. The counters are written on that thread and read from the test's,
// hence atomic.
class SilentListener {
 public:
  // Port 0 lets the system pick a free port, which port() reports.
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the thread starts, since run() returns at once when there is no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    // Stopping makes run() return despite pending operations; the join keeps handlers from using
    // destroyed members.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  redis::Node node() const { return {std::make_shared<const std::string>("127.0.0.1"), port()}; }
  int accepted() const { return accepted_; }
  int closed_by_peer() const { return closed_; }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      read(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }
  // Reads and drops everything, answering nothing.
  void read(std::shared_ptr<asio::ip::tcp::socket> peer) {
    auto buffer = std::make_shared<std::array<char, 4096>>();
    // The handler's captures keep socket and buffer alive during the read.
    peer->async_read_some(asio::buffer(*buffer),
                          [this, peer, buffer](std::error_code ec, std::size_t) {
                            if (ec) {
                              ++closed_;
                              return;
                            }
                            read(peer);
                          });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
};

}  // namespace kesta::test
