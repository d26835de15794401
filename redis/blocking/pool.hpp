// The connections of the "blocking" role: carries out what BlockingLeases
// decides (open with the client's handshake, send, close when idle) with
// asio, on the strand of the client that owns it. A blocking call here
// never delays a call on the client's command connections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/blocking/leases.hpp"
#include "redis/io/connection.hpp"
#include "redis/unique_function.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  struct Settings {
    Handshake handshake;
    ConnectionOptions options;
    std::optional<Error> tls_error;  // fails every connection alike
    std::chrono::milliseconds connect_timeout{10000};
    unsigned per_node = BlockingLeases::kDefaultPerNode;
    unsigned max_attempts = 3;  // of a read-only call whose connection dropped
    unsigned max_redirections = 5;
    std::chrono::milliseconds idle_limit = BlockingLeases::kIdleLimit;
    // Told of each blocking connection made and lost (an idle close is no loss).
    ClientObserverPtr observer;
  };
  // A call in flight, as CLIENT UNBLOCK names it.
  struct Blocked {
    Node node;
    std::int64_t client_id = 0;
  };

  BlockingPool(Strand strand, Settings settings);

  // ---- on the strand ----
  void submit(Node const& node, RequestPtr request);
  std::vector<Blocked> blocked() const;
  // Whether the call on the connection of that server-side id is still out.
  bool still_blocked(std::int64_t client_id) const;
  // Takes no more calls (they, and those waiting for a connection, fail
  // with `why`); `drained` runs once no call is in flight, or once `limit`
  // has passed, when whatever is left is cut off.
  void stop(Error const& why, std::chrono::milliseconds limit, UniqueFunction<void()> drained);
  // Every connection closed now; calls in flight end as after a lost
  // connection.
  void close();
  // Behind sentinels: a call to be sent again after its connection was
  // lost goes to `reroute` (with the node it was lost from) rather than
  // back to that node.
  void set_reroute(UniqueFunction<void(RequestPtr, Node const&)> reroute);
  // The master moved to `address`: connections elsewhere close, their calls
  // in flight end as after a lost connection.
  void close_except(std::string const& address);
  // A replica served was promoted to `address`: its connections close.
  void close_at(std::string const& address);

 private:
  struct Listener final : ReplyListener {
    Listener(BlockingPool& pool, LeaseId id) : pool(pool), id(id) {}
    void on_answered(Connection& from, RequestPtr request) override;
    BlockingPool& pool;
    LeaseId id;
  };
  struct Member {
    std::shared_ptr<Connection> connection;
    Node node;
    std::optional<std::int64_t> client_id;
    std::shared_ptr<Listener> listener;  // shared with its serve loop
    bool busy = false;
  };

  void perform();
  void arm_timer();
  asio::awaitable<void> open(LeaseId id, Node node);
  asio::awaitable<void> serve(LeaseId id, std::shared_ptr<Connection> connection);
  void answered(LeaseId id, RequestPtr request);
  // MOVED or ASK: the server ran nothing, and the node it names gets the call.
  bool follow_redirect(Node const& from, RequestPtr& request);
  void settle_lost(Multiplexer::Unanswered unanswered, Node const& node);
  void send_again(RequestPtr request, Node const& node);
  void check_drained();

  Strand strand_;
  Settings settings_;
  BlockingLeases leases_;
  std::map<LeaseId, Member> members_;
  asio::steady_timer timer_;
  BlockingLeases::Time armed_ = BlockingLeases::Time::max();
  asio::steady_timer stop_timer_;
  std::vector<UniqueFunction<void()>> drained_;  // one for each stop() not yet drained
  bool stopping_ = false;
  bool closed_ = false;
  UniqueFunction<void(RequestPtr, Node const&)> reroute_;
};

}  // namespace kesta::redis
