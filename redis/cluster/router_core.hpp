// The router's decisions, without I/O: which node serves each request, what
// a redirection, a refused or lost command, a lost node or a timer means,
// when to refresh the slot map, when to reconnect and when to give up. The
// driver feeds it events and carries out the actions it returns (connect,
// send, close, discover, stop); every handler it calls back is the
// caller's completion.
//
// The core hands each event to its parts: the node table, the topology
// policy (and its slot map), the refresh scheduler, the retry rules, the
// request queues and the lifecycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/cluster/lifecycle.hpp"
#include "redis/cluster/node_table.hpp"
#include "redis/cluster/refresh_scheduler.hpp"
#include "redis/cluster/request_queues.hpp"
#include "redis/cluster/router_action.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/cluster/topology.hpp"
#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/random_seed.hpp"
#include "redis/result.hpp"
#include "redis/wire/multiplexer.hpp"
#include "redis/wire/reconnect.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class RouterCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Waiter = Lifecycle::Waiter;
  using Action = redis::Action;

  static constexpr std::chrono::milliseconds kClusterWait = Topology::kClusterWait;
  static constexpr std::chrono::milliseconds kRefreshSpacing = RefreshScheduler::kSpacing;
  static constexpr std::chrono::milliseconds kSilentRefresh = RefreshScheduler::kSilentRefresh;
  static constexpr std::chrono::milliseconds kFollowUpRefresh = RefreshScheduler::kFollowUp;

  explicit RouterCore(Config const& config, std::uint32_t seed = random_seed());

  // ---- events ----
  void start(Time now);
  void submit(RequestPtr request, Time now);
  void opened(NodeId id, Time now);
  // Behind sentinels: the node they named for `id`, before opened(); events
  // and errors name it from then on.
  void named_by_sentinels(NodeId id, Node const& node);
  // `heard`: a source of the deployment answered the round (a sentinel
  // named a node that did not serve): it does not count toward the limit.
  void open_failed(NodeId id, Error const& why, Time now, bool heard = false);
  void answered(NodeId id, RequestPtr request, Time now);
  void lost(NodeId id, Error const& why, Multiplexer::Unanswered unanswered, Time now);
  // `asked`: the node whose probe answered, still connected; kept (KeepProbe)
  // when it is a master not connected yet, closed (DropProbe) otherwise.
  void discovered(std::vector<SlotRange> const& ranges, std::optional<Node> asked, Time now);
  void discovery_failed(Error const& why, Time now);
  void timer(Time now);
  // Someone beside the calls (the subscriber) wants a fresh slot map.
  void map_wanted(Time now) { want_refresh(now); }
  void wait_connected(Waiter done);
  void quit(Waiter done, Time now);
  // At once, without QUIT: every call fails and every connection closes.
  void close();

  // ---- what to do ----
  std::vector<Action>& actions() noexcept { return actions_; }
  // When timer() is due next; max() when nothing waits on time.
  Time next_wake() const noexcept;

  Topology const& topology() const noexcept { return *topology_; }
  bool stopped() const noexcept { return life_.stopped(); }
  std::optional<Error> const& stop_error() const noexcept { return life_.stop_error(); }
  SlotMap const& slots() const noexcept;
  // What the slot map says now of `slot`, read from any thread.
  SlotOwner slot_owner(std::uint16_t slot) const;
  std::string const& address_of(NodeId id) const { return nodes_[id].address; }
  NodeId node_id(Node const& node) { return nodes_.id_for(node); }
  bool is_open(NodeId id) const { return nodes_.is_open(id); }
  // Slot-map requests made so far (discoveries included).
  std::uint64_t refreshes() const noexcept { return refresh_.count(); }

 private:
  void dispatch(RequestPtr request, Time now);
  void send(NodeId id, RequestPtr request, Time now);
  // Every pending call looks for its node again; `expire`: those out of
  // time fail first.
  void redispatch_pending(Time now, bool expire);
  void connect(NodeId id);
  std::chrono::milliseconds next_backoff();
  void start_over(Time now);
  bool follow_reply(NodeId id, RequestPtr& request, Time now);
  bool refused_as_replica(NodeId id, RequestPtr& request);
  void resend_after_loss(std::vector<RequestPtr>& again);
  void take_map(std::vector<SlotRange> const& ranges, Time now);
  void mark_masters(Time now);
  void refresh_answered(Value const& reply, NodeId from, Time now);
  void refresh_done(Time now);
  void want_refresh(Time now);
  void maybe_refresh(Time now);
  std::optional<NodeId> refresh_node(Time now) const;
  void deployment_lost(bool refused, Time now);
  void reconnect_or_stop(NodeId id, bool used_up, Error const& cause, Time now);
  void report_retry(NodeId id, Error const& cause, Time now);
  // `cause`: what made the reconnection give up, told with the stop.
  void stop(Error why, std::optional<Error> cause = std::nullopt);
  bool finish_internal(RequestPtr const& request, Time now);
  void quit_step();
  void check_silence(Time now);
  Error unserved(Request const& request) const;

  Config const config_;
  std::unique_ptr<Topology> topology_;
  SlotMapState* const map_;     // the topology's; null without a slot map
  bool const sentinel_;         // behind sentinels
  bool const sentinel_master_;  // behind sentinels, serving the master
  Backoff backoff_;
  std::vector<Action> actions_;

  NodeTable nodes_;
  RequestQueues queues_;
  RefreshScheduler refresh_;
  Lifecycle life_;

  // Rounds failed in a row: discoveries in which no node answered, or
  // connects of the one node of a deployment.
  ReconnectRounds rounds_;
  std::size_t first_connects_ = 0;  // masters still opening before the first success
  std::optional<Time> reconnect_at_;
};

}  // namespace kesta::redis
