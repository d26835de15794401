// One socket to one node: connect and handshake, then the read and write
// loops over a Multiplexer. Every member runs on the strand it was given.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "redis/cache/reply_cache.hpp"
#include "redis/config.hpp"
#include "redis/io/signal.hpp"
#include "redis/io/transport.hpp"
#include "redis/result.hpp"
#include "redis/wire/handshake.hpp"
#include "redis/wire/health_check.hpp"
#include "redis/wire/multiplexer.hpp"
#include "redis/wire/request.hpp"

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
  // A command connection of a client with a cache: the server's
  // invalidations (push frames) go there.
  std::shared_ptr<ReplyCache> invalidations;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, Node node, Handshake handshake, ConnectionOptions options = {});

  Node const& node() const noexcept { return node_; }
  std::string const& address() const noexcept { return address_; }
  bool closed() const noexcept { return closed_; }

  // Resolve, connect, secure and handshake, all within `limit` (0: no
  // limit). The read loop starts here: the handshake is the connection's
  // first request through the multiplexer.
  asio::awaitable<Status> open(std::chrono::milliseconds limit);

  // One request answered before serving starts (the handshake, cluster
  // discovery); one at a time.
  asio::awaitable<Result<std::vector<Value>>> round_trip(RequestPtr request);

  // Writes everything submitted until the connection fails or is closed;
  // returns why it ended. Every answered request goes to `listener`.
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
  // The steps of opening, each with its own deadline.
  enum class OpenStep : std::uint8_t { Resolve, Connect, Secure, Handshake };

  // Arms the deadline of `step`: at `until` it fails, naming the step.
  void begin_step(OpenStep step, std::chrono::steady_clock::time_point until);
  // After a step: closed meanwhile, timed out, or `ec`.
  Status step_outcome(std::error_code const& ec) const;
  // Starts a write of everything waiting unless one is in flight; the
  // write's completion starts the next, so submissions made meanwhile are
  // coalesced.
  void start_write();
  // The one read loop, from the handshake until the connection ends.
  asio::awaitable<void> read_loop();
  void answered(RequestPtr request);
  // Records why the connection ends; the first cause stays.
  void end(Error why);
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
  WritePlan write_plan_;
  std::vector<asio::const_buffer> write_buffers_;  // views of write_plan_
  std::vector<char> read_buffer_;
  asio::steady_timer deadline_;
  std::optional<OpenStep> expired_;  // the step whose deadline passed
  std::optional<Error> ended_;
  RequestPtr exchange_;  // the round_trip() request in flight
  Signal exchanged_;     // its answer came, or the read loop ended
  Signal read_ended_;
  std::vector<RequestPtr> early_;  // answered before serving, for the listener
  ReplyListener* listener_ = nullptr;
  FrameListener* frame_listener_ = nullptr;  // a subscriber's: every frame goes there
  HealthCheck health_;                       // with ping_interval: the idle PING
  bool closed_ = false;
  bool serving_ = false;
  bool writing_ = false;
  bool paused_ = false;
  asio::steady_timer* resume_ = nullptr;  // while paused
};

}  // namespace kesta::redis
