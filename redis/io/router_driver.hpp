// The client behind one handle: carries out the decisions of its
// RouterCore (connect, send, close, discover, timers) with asio. All state
// lives on one strand; callers on any thread post to it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "redis/batch_inbox.hpp"
#include "redis/blocking/pool.hpp"
#include "redis/client.hpp"
#include "redis/cluster/router_core.hpp"
#include "redis/commands/call_plan.hpp"
#include "redis/io/completion_queue.hpp"
#include "redis/io/connection.hpp"
#include "redis/pubsub/subscriber.hpp"
#include "redis/random_seed.hpp"
#include "redis/sentinel/parked_calls.hpp"
#include "redis/sentinel/round.hpp"

namespace kesta::redis {

class SwitchWatcher;

class Router final : public Client, public std::enable_shared_from_this<Router> {
 public:
  Router(asio::any_io_executor executor, Config config);

  asio::any_io_executor executor() const override { return executor_; }
  void run() override;
  void wait_connected(StatusHandler done) override;
  void execute(Command command, ReplyHandler done) override;
  void execute_batch(std::vector<Command> commands, BatchHandler done) override;
  void execute_encoded(EncodedBatch batch, BatchHandler done) override;
  void execute_raw(RawCall call, BatchHandler done) override;
  void execute_whole(RawCall call, ReplyHandler done) override;
  void execute_command(std::vector<std::string> words, ReplyHandler done) override;
  void execute_transaction(std::vector<std::vector<std::string>> commands,
                           BatchHandler done) override;
  bool clustered() const noexcept override { return core_.topology().routes_by_slot(); }
  std::string const& key_prefix() const noexcept override { return config_.key_prefix; }
  SlotOwner slot_owner(std::uint16_t slot) const override { return core_.slot_owner(slot); }
  void quit(StatusHandler done) override;
  void close() override;
  std::shared_ptr<Subscriber> subscriber() override;

 private:
  // Tells the router which node answered.
  struct NodeListener final : ReplyListener {
    NodeListener(Router& router, NodeId id) : router(router), id(id) {}
    void on_answered(Connection& from, RequestPtr request) override;
    Router& router;
    NodeId id;
  };

  // What the inbox carries: a request, and for a call given as its words
  // the plan that routes it once the table says enough.
  struct Submission {
    RequestPtr request;
    std::unique_ptr<CallPlan> plan;
  };
  // Requests from any thread gather in the inbox; one strand turn takes all
  // that arrived meanwhile, so they go out in one write.
  void post_requests(std::vector<RequestPtr> requests);
  void post_request(RequestPtr request);
  void post_planned(RequestPtr request, std::unique_ptr<CallPlan> plan);
  void post_plan(RequestPtr request, CallPlan plan);
  // Fails `done` at once once quit() or close() was called.
  template <class Handler>
  bool refused_after_quit(Handler& done);
  // A request goes to the core, or to the blocking connections.
  void dispatch(RequestPtr request, RouterCore::Time now);
  // Calls held behind one whose plan waits for an answer (router_planned.cpp):
  // the first goes as soon as it can, the others in order behind it.
  void advance_held();
  void ask_info(std::vector<std::string> names);
  void ask_keys(std::vector<std::size_t> commands);
  void lookup_answered();
  void send_everywhere(Submission held, CallPlan::Route const& route);
  // Runs `next` once every held call has gone (quit's barrier).
  void after_held(UniqueFunction<void()> next);
  void fail_held(Error const& why);
  std::deque<Submission> held_;
  bool asking_ = false;
  bool advancing_ = false;
  UniqueFunction<void()> after_held_;
  std::atomic<bool> quit_called_{false};
  // The requests of one batch, one per command, each answered into the join.
  void post_joined(std::vector<RequestPtr> requests, BatchHandler done);
  void drain_inbox();
  // A request marked isolated goes to the blocking connections of its node.
  void submit_blocking(RequestPtr request);
  // Before QUIT: CLIENT UNBLOCK for every blocked call, so none takes
  // anything, then the blocking connections close; `next` runs then.
  void unblock_then(UniqueFunction<void()> next);
  void unblock(BlockingPool::Blocked call, RouterCore::Time until);
  void answered(NodeId id, RequestPtr request);
  // Carries out what the core decided, then sets the timer it asks for.
  void perform();
  // One per kind of the core's actions (std::visit).
  void carry_out(action::Send& send);
  void carry_out(action::Connect& connect);
  void carry_out(action::Close& close);
  void carry_out(action::Discover& discover);
  void carry_out(action::KeepProbe& keep);
  void carry_out(action::DropProbe& drop);
  void carry_out(action::StartDeadline& deadline);
  void carry_out(action::Stop& stop);
  void arm_timer();
  void start_deadline(RequestPtr const& request, std::chrono::milliseconds limit);
  std::shared_ptr<Connection> make_connection(Node const& node, bool replica_reads = false);
  asio::awaitable<void> connect_node(NodeId id, Node node, bool replica_reads);
  asio::awaitable<void> serve(NodeId id, std::shared_ptr<Connection> connection);
  // The connection serving `id`, or null.
  Connection* serving(NodeId id) const noexcept {
    return id < connections_.size() ? connections_[id].get() : nullptr;
  }
  // Keeps `connection` as the one serving `id` and reads its replies.
  void adopt(NodeId id, std::shared_ptr<Connection> connection);
  asio::awaitable<void> run_discovery(std::vector<Node> candidates);
  void close_everything();
  // Behind sentinels (router_sentinel.cpp): every connect asks them for the
  // node, and one connection listens for their switch announcements.
  void setup_sentinel();
  void watch_sentinels();
  asio::awaitable<void> connect_through_sentinels(NodeId id);
  void switch_announced(Node const& node);
  // Blocking calls with no master to go to (between connections, or lost
  // from the old one) wait for the next master the sentinels name.
  std::optional<std::string> serving_master_address();
  void park_blocking(RequestPtr request, std::optional<std::string> lost_from);
  void release_parked_blocking();
  void check_parked_blocking();
  Error unserved_blocking() const;
  ParkedCalls parked_blocking_;
  std::shared_ptr<asio::steady_timer> parked_timer_;
  template <class Handler, class Outcome>
  void complete(Handler handler, Outcome outcome);

  asio::any_io_executor executor_;
  Strand strand_;
  std::shared_ptr<CompletionQueue> completions_;
  BatchInbox<Submission> inbox_;
  std::vector<Submission> inbox_spare_;  // the strand's own: the last batch
  Config config_;
  Handshake handshake_;
  Handshake replica_handshake_;  // the same, then READONLY
  ConnectionOptions connection_options_;
  // The command connections': with CLIENT TRACKING and the cache's feed
  // when the client has a cache.
  Handshake command_handshake_;
  ConnectionOptions command_options_;
  std::optional<Error> tls_error_;

  RouterCore core_;
  std::shared_ptr<BlockingPool> blocking_;
  // The client's one resolver, shared with its other roles, and the
  // command connection's rounds of asking it.
  std::shared_ptr<SentinelResolver> sentinel_resolver_;
  std::unique_ptr<SentinelRound> sentinel_;
  std::uint64_t switch_listener_ = 0;
  Handshake sentinel_handshake_;
  ConnectionOptions sentinel_options_;
  std::optional<Error> sentinel_tls_error_;
  std::shared_ptr<SwitchWatcher> watching_;               // the sentinels' announcements
  std::vector<std::shared_ptr<Connection>> connections_;  // by node id, serving
  std::vector<std::unique_ptr<NodeListener>> listeners_;
  std::vector<std::shared_ptr<Connection>> opening_;  // closed at once by a stop
  // A discovery's probe, while the core decides on it.
  std::shared_ptr<Connection> probe_;
  asio::steady_timer timer_;
  RouterCore::Time armed_ = RouterCore::Time::max();
  std::vector<RouterCore::Action> performing_batch_;
  bool performing_ = false;
  bool started_ = false;
  bool closed_ = false;
  // Made by any thread's first subscription; guarded by its mutex.
  std::mutex subscriber_mutex_;
  std::shared_ptr<Subscriber> subscriber_;
  bool subscriber_ended_ = false;
  void close_subscriber();
  // The subscriber's view of the slot map: a refresh it asks for, the map
  // it is given now and after each change.
  void want_map();
  void publish_map();
};

}  // namespace kesta::redis
