// The router's decisions, without I/O: which node serves each request, what
// a redirection, a refused or lost command, a lost node or a timer means,
// when to refresh the slot map, when to reconnect and when to give up. The
// driver feeds it events and carries out the actions it returns (connect,
// send, close, discover, stop); every handler it calls back is the
// caller's completion.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "redis/cluster/slot_map.hpp"
#include "redis/config.hpp"
#include "redis/connection/multiplexer.hpp"
#include "redis/connection/request.hpp"
#include "redis/error.hpp"
#include "redis/random_seed.hpp"
#include "redis/result.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

using NodeId = std::uint32_t;

class RouterCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Waiter = UniqueFunction<void(Status)>;

  struct Action {
    enum class Kind {
      Connect,   // open `node` (handshake included) as `id`, then opened() or open_failed()
      Send,      // hand `request` to the connection of `id`
      Close,     // close the connection of `id`; lost() follows
      Discover,  // ask `nodes` in turn for the slot map: discovered() or discovery_failed()
      Stop,      // close everything; no event follows
    };
    Kind kind;
    NodeId id = 0;
    Node node;
    RequestPtr request;
    std::vector<Node> nodes;
  };

  // How long a cluster call may wait for its slot to be served again (a
  // failover, a refresh) or for a cluster in transition, from its issue.
  static constexpr std::chrono::milliseconds kClusterWait{10000};
  // At most one slot-map request in that time, however many redirections.
  static constexpr std::chrono::milliseconds kRefreshSpacing{100};
  // While calls wait on a node that says nothing and others answer.
  static constexpr std::chrono::milliseconds kSilentRefresh{1000};
  // After a refresh that changed the map, the next one: slots still moving
  // without a redirection to show it (keys nobody asks for, a node emptied
  // and removed) are seen once the map stops changing.
  static constexpr std::chrono::milliseconds kFollowUpRefresh{1000};
  // Behind sentinels, how long a call waits unwritten for a node to serve
  // it when no command timeout is set.
  static constexpr std::chrono::milliseconds kSentinelWait{10000};

  explicit RouterCore(Config const& config, std::uint32_t seed = random_seed());

  // ---- events ----
  void start(Time now);
  void submit(RequestPtr request, Time now);
  void opened(NodeId id, Time now);
  // Behind sentinels: the node they named for `id`, before opened(); events
  // and errors name it from then on.
  void named_by_sentinels(NodeId id, Node const& node);
  void open_failed(NodeId id, Error const& why, Time now);
  void answered(NodeId id, RequestPtr request, Time now);
  void lost(NodeId id, Error const& why, Multiplexer::Unanswered unanswered, Time now);
  // `kept`: the node that answered, already connected, when it is a master.
  void discovered(std::vector<SlotRange> const& ranges, std::optional<Node> kept, Time now);
  void discovery_failed(Error const& why, Time now);
  void timer(Time now);
  void wait_connected(Waiter done);
  void quit(Waiter done, Time now);
  // At once, without QUIT: every call fails and every connection closes.
  void close();

  // ---- what to do ----
  std::vector<Action>& actions() noexcept { return actions_; }
  // When timer() is due next; max() when nothing waits on time.
  Time next_wake() const noexcept;

  bool stopped() const noexcept { return stopped_; }
  std::optional<Error> const& stop_error() const noexcept { return stop_error_; }
  SlotMap const& slots() const noexcept { return slots_; }
  std::string const& address_of(NodeId id) const { return nodes_[id].address; }
  NodeId node_id(Node const& node) { return id_for(node); }
  bool is_open(NodeId id) const { return id < nodes_.size() && nodes_[id].state == State::Open; }
  // Slot-map requests made so far (discoveries included).
  std::uint64_t refreshes() const noexcept { return refreshes_; }

 private:
  enum class State { Closed, Connecting, Open, Down };
  struct NodeState {
    Node node;
    std::string address;
    State state = State::Closed;
    Time retry_at{};             // Down: when another connection may be tried
    Time progress_at{};          // last reply, or when the oldest unanswered was sent
    std::size_t unanswered = 0;  // sent, not answered, blocking reads aside
    std::size_t blocking = 0;
    bool master = false;    // listed in the current map
    unsigned failures = 0;  // connection attempts refused in a row
    bool silent = false;    // calls unanswered for a second, none blocking
    bool awaited = false;   // Down, and calls wait for it
    bool retiring = false;  // no longer a master: closed once its calls are answered
  };
  struct Delayed {
    Time at;
    RequestPtr request;
  };

  NodeId id_for(Node const& node);
  NodeId id_for_address(std::string const& address);
  // The node of the master that owns `slot`, without building its address.
  std::optional<NodeId> owner_id(std::uint16_t slot);
  void dispatch(RequestPtr request, Time now);
  void send(NodeId id, RequestPtr request, Time now);
  void park(RequestPtr request);
  void flush_pending(Time now);
  void connect(NodeId id);
  bool follow_reply(NodeId id, RequestPtr& request, Time now);
  bool refused_as_replica(NodeId id, RequestPtr& request);
  void retry_later(RequestPtr request, Time now);
  void take_map(std::vector<SlotRange> const& ranges, Time now);
  void refresh_answered(Value const& reply, NodeId from, Time now);
  void refresh_done(Time now);
  void want_refresh(Time now);
  void maybe_refresh(Time now);
  void became_connected();
  void node_gone(NodeId id, Time now);
  void mark_down(NodeState& node, Time now);
  void schedule_reconnect(Time now);
  void stop(Error why);
  void fail_waiting(Error const& why);
  void quit_step();
  std::chrono::milliseconds backoff();
  std::chrono::milliseconds transient_backoff(unsigned tries) const;
  bool any_open() const noexcept;
  void check_silence(Time now);
  Error unserved(Request const& request) const;

  Config const config_;
  bool const clustered_;
  // Behind sentinels: one node, whose address the driver asks the sentinels
  // for on every connect.
  bool const sentinel_;
  bool const sentinel_master_;
  std::vector<Node> seeds_;
  std::mt19937 random_;
  std::vector<Action> actions_;

  std::vector<NodeState> nodes_;
  std::unordered_map<std::string, NodeId> ids_;
  SlotMap slots_;
  std::vector<NodeId> master_ids_;  // by place in slots_.masters()
  // Which map event last set each slot: a MOVED newer than the start of a
  // refresh survives that refresh's answer.
  std::vector<std::uint64_t> slot_stamp_;
  std::uint64_t stamp_ = 0;

  std::deque<RequestPtr> pending_;  // waiting for their node
  Time pending_earliest_ = Time::max();
  std::vector<Delayed> delayed_;  // refused for a moment; sent again at `at`

  // Refresh scheduling: one at a time, spaced.
  bool refresh_wanted_ = false;
  bool refreshing_ = false;
  RequestPtr refresh_request_;  // CLUSTER SLOTS on a serving connection
  NodeId refresh_node_ = 0;
  std::uint64_t refresh_stamp_ = 0;
  Time refresh_started_{};
  Time refresh_deadline_{};
  bool have_refreshed_ = false;
  SlotMap last_answer_;
  Time follow_up_at_ = Time::max();
  // The node whose last slot-map answer was empty or an error (one reset or
  // removed from the cluster): asked again only when no other node is open.
  std::optional<NodeId> refresh_refused_by_;
  std::uint64_t refreshes_ = 0;
  unsigned silent_rounds_ = 0;  // discoveries in a row in which no node answered

  // Lifecycle.
  bool started_ = false;
  bool connected_ = false;
  bool ever_connected_ = false;
  std::size_t first_connects_ = 0;  // masters still opening before the first success
  unsigned reconnect_failures_ = 0;
  std::optional<Time> reconnect_at_;
  bool quitting_ = false;
  bool stopped_ = false;
  std::optional<Error> stop_error_;
  std::size_t quit_remaining_ = 0;
  std::vector<Waiter> quit_done_;
  std::vector<Waiter> waiters_;
};

}  // namespace kesta::redis
