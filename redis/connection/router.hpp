// The client state behind one handle: the connection task (connect,
// handshake, reconnect, cluster discovery), routing of every request to its
// connection, retries and redirections. All state lives on one strand;
// callers on any thread post to it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "redis/client.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/connection/completion_queue.hpp"
#include "redis/connection/connection.hpp"
#include "redis/random_seed.hpp"

namespace kesta::redis {

class Router final : public Client,
                     public ReplyListener,
                     public std::enable_shared_from_this<Router> {
 public:
  Router(asio::any_io_executor executor, Config config);

  asio::any_io_executor executor() const override { return executor_; }
  void run() override;
  void wait_connected(StatusHandler done) override;
  void execute(Command command, ReplyHandler done) override;
  void execute_batch(std::vector<Command> commands, BatchHandler done) override;
  void quit(StatusHandler done) override;

  void on_answered(Connection& from, RequestPtr request) override;

 private:
  asio::awaitable<void> connection_task();
  asio::awaitable<Status> establish();
  asio::awaitable<Status> establish_single();
  asio::awaitable<Status> establish_cluster();
  asio::awaitable<Result<std::shared_ptr<Connection>>> open_node(Node const& node);
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  // The wait before reconnection attempt `attempt` (from 0).
  asio::awaitable<void> backoff(unsigned attempt);
  asio::awaitable<void> retry_later(RequestPtr request);

  void adopt(std::shared_ptr<Connection> connection);
  // Requests from any thread gather in the inbox; one strand turn takes all
  // that arrived meanwhile, so they go out in one write.
  void post_requests(std::vector<RequestPtr> requests);
  void post_request(RequestPtr request);
  void drain_inbox();
  // `settled`: the topology was just refreshed, so a request that still has
  // no connection fails instead of waiting for another refresh.
  void dispatch(RequestPtr request, bool settled = false);
  Connection* route(Request const& request);
  void start_command_timer(RequestPtr const& request);
  bool follow_cluster_error(Connection& from, RequestPtr& request);
  void on_lost(Connection& connection, Error const& why);
  void flush_pending();
  void begin_quit(StatusHandler done);
  void stop(Error why);
  void settle_waiters(Status const& outcome);
  void request_refresh();
  template <class Handler, class Outcome>
  void complete(Handler handler, Outcome outcome);

  asio::any_io_executor executor_;
  Strand strand_;
  std::shared_ptr<CompletionQueue> completions_;
  std::mutex inbox_mutex_;
  std::vector<RequestPtr> inbox_;
  std::vector<RequestPtr> inbox_spare_;  // the strand's own
  bool drain_posted_ = false;
  Config config_;
  std::string handshake_;
  std::size_t handshake_count_ = 0;
  std::optional<Error> config_error_;
  ConnectionOptions connection_options_;

  std::unordered_map<std::string, std::shared_ptr<Connection>> live_;
  std::vector<std::shared_ptr<Connection>> opening_;  // closed at once by stop()
  SlotMap slots_;
  std::deque<RequestPtr> pending_;  // waiting for a connection
  std::vector<StatusHandler> waiters_;
  asio::steady_timer wake_;
  asio::steady_timer backoff_;
  std::mt19937 random_;

  bool clustered_ = false;
  bool started_ = false;
  bool connected_ = false;
  bool ever_connected_ = false;
  bool needs_establish_ = false;
  bool quitting_ = false;
  bool stopped_ = false;
  std::optional<Error> stop_error_;
};

}  // namespace kesta::redis
