// One socket to one node: connect and handshake, then the read and write
// loops over a Multiplexer. Every member runs on the strand it was given.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "redis/config.hpp"
#include "redis/connection/handshake.hpp"
#include "redis/connection/multiplexer.hpp"
#include "redis/connection/request.hpp"
#include "redis/connection/transport.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

using Strand = asio::strand<asio::any_io_executor>;

class Connection;

// Told about every answered request while a connection serves.
class ReplyListener {
 public:
  virtual void on_answered(Connection& from, RequestPtr request) = 0;

 protected:
  ~ReplyListener() = default;
};

// Given the frames of every read of a subscriber connection.
class FrameListener {
 public:
  // False: stop reading until Connection::resume_reading().
  virtual bool on_frames(Connection& from, std::vector<Value>& frames) = 0;

 protected:
  ~FrameListener() = default;
};

// What every connection of a client shares beyond its node. The defaults
// are plain TCP without keepalive or health checks.
struct ConnectionOptions {
  std::shared_ptr<TlsSettings> tls;
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds ping_interval{0};  // 0: no PING when idle
  std::chrono::milliseconds ping_timeout{5000};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, Node node, Handshake handshake, ConnectionOptions options = {});

  Node const& node() const noexcept { return node_; }
  std::string const& address() const noexcept { return address_; }
  bool closed() const noexcept { return closed_; }

  // Resolve, connect and handshake, all within `limit` (0: no limit).
  asio::awaitable<Status> open(std::chrono::milliseconds limit);

  // One request answered before serving starts (cluster discovery).
  asio::awaitable<Result<std::vector<Value>>> round_trip(RequestPtr request);

  // Reads and writes until the connection fails or is closed; returns why
  // it ended. Every answered request goes to `listener`.
  asio::awaitable<Error> serve(ReplyListener& listener);

  // serve() for a subscriber: every frame goes to `listener` and nothing
  // waits for a reply. Call after open().
  asio::awaitable<Error> serve_frames(FrameListener& listener);
  void resume_reading();

  // Queued; written with everything else waiting at the next write.
  void submit(RequestPtr request);
  void close();
  Multiplexer::Unanswered take_unanswered() { return mux_.take_unanswered(); }

 private:
  // Starts a write of everything waiting unless one is in flight; the
  // write's completion starts the next, so submissions made meanwhile are
  // coalesced.
  void start_write();
  asio::awaitable<std::error_code> write_waiting();
  Error read_error(std::error_code const& ec) const;
  asio::awaitable<void> watch_idle();

  Strand strand_;
  Node node_;
  std::string address_;
  Handshake handshake_;
  ConnectionOptions options_;
  asio::ip::tcp::resolver resolver_;
  Transport transport_;
  Multiplexer mux_;
  std::string write_buffer_;
  std::vector<char> read_buffer_;
  std::error_code write_error_;
  bool timed_out_ = false;
  bool securing_ = false;       // in the TLS handshake
  bool ping_lost_ = false;      // an idle PING went unanswered
  std::uint64_t activity_ = 0;  // reads and submissions, for the idle check
  bool closed_ = false;
  bool serving_ = false;
  bool writing_ = false;
  bool paused_ = false;
  asio::steady_timer* resume_ = nullptr;  // while paused
};

}  // namespace kesta::redis
