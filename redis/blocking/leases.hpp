// Which connection of the "blocking" role serves each blocking call, without
// I/O: per node at most `per_node` of them, opened on demand, reused, closed
// once idle for `idle_limit`; a call finding all of them busy waits in line.
// The driver feeds it events and carries out the actions it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

using LeaseId = std::uint64_t;  // one blocking connection, never reused

class BlockingLeases {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  static constexpr std::chrono::milliseconds kIdleLimit{30000};
  static constexpr unsigned kDefaultPerNode = 8;

  struct Action {
    enum class Kind {
      Open,   // open a connection to `node` as `id`: opened() or open_failed()
      Send,   // write `request` on `id`: answered() or lost() follows
      Close,  // close `id`; it was idle, nothing is owed and no event follows
      Fail,   // finish `request` with `error`
    };
    Kind kind;
    LeaseId id = 0;
    Node node;
    RequestPtr request;
    Error error;
  };

  explicit BlockingLeases(unsigned per_node = kDefaultPerNode,
                          std::chrono::milliseconds idle_limit = kIdleLimit);

  // ---- events ----
  void submit(Node const& node, RequestPtr request, Time now);
  void opened(LeaseId id, Time now);
  void open_failed(LeaseId id, Error const& why, Time now);
  void answered(LeaseId id, Time now);
  // The connection dropped; its call, if any, is the driver's to settle.
  void lost(LeaseId id, Time now);
  void timer(Time now);
  // Every waiting call fails with `why`, idle connections close, and so does
  // each one still opening once it opens; busy ones stay until answered or
  // lost. Later calls fail with `why` too.
  void stop(Error const& why);

  // ---- what to do ----
  std::vector<Action>& actions() noexcept { return actions_; }
  Time next_wake() const noexcept;
  // Connections whose call is written, for unblocking them.
  std::vector<LeaseId> busy() const;
  std::size_t open_count() const noexcept { return leases_.size(); }
  bool stopped() const noexcept { return stopped_; }

 private:
  enum class State { Opening, Busy, Idle };
  struct Lease {
    std::string node;  // its address
    State state = State::Opening;
    Time idle_since{};
    RequestPtr pending;  // the call it opens for
  };
  struct NodeLine {
    Node node;
    std::size_t leases = 0;
    std::deque<RequestPtr> waiting;
  };

  void open_for(NodeLine& line, std::string const& address, RequestPtr request);
  void send(LeaseId id, Lease& lease, RequestPtr request);
  // A connection is free or gone: the next in line takes it or a new one.
  void serve_next(std::string const& address, Time now);
  void forget(LeaseId id);

  unsigned const per_node_;
  std::chrono::milliseconds const idle_limit_;
  std::map<LeaseId, Lease> leases_;
  std::map<std::string, NodeLine> lines_;
  std::vector<Action> actions_;
  LeaseId next_id_ = 1;
  bool stopped_ = false;
  Error stop_error_;
};

}  // namespace kesta::redis
