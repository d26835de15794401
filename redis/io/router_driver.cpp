#include "redis/io/router_driver.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/commands/checks.hpp"
#include "redis/io/discovery.hpp"
#include "redis/sentinel/watch.hpp"
#include "redis/wire/handshake.hpp"
#include "redis/wire/request_shelf.hpp"
#include "redis/wire/topology_tap.hpp"

namespace kesta::redis {

namespace {

Error router_gone() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

RequestPtr make_request(Command const& command, bool by_slot, bool isolate_blocking) {
  RequestPtr request = shelved_request();
  // An isolated request bypasses the core: drain_inbox() hands it to submit_blocking(). A blocking
  // command counts as isolated only when the config asks for it.
  request->isolated = command.isolated() || (isolate_blocking && command.blocking());
  command.encode_to(request->commands);
  if (by_slot) request->slot = command.slot();
  request->read_only = command.read_only();
  request->blocking = command.blocking();
  request->block_time = command.block_time();
  request->reply_shape = command.reply_shape();
  return request;
}

// The handler of a batch for one server: as for a batch split over nodes,
// the first failure in queue order fails it.
BatchHandler first_failure_fails(BatchHandler done) {
  return [done = std::move(done)](Result<std::vector<Value>> outcome) mutable {
    if (outcome) {
      // With the replies OK, error A, error B the batch fails with A and the OK is not reported.
      // An outcome that is already a failure passes through unchanged.
      for (Value const& reply : outcome.value()) {
        if (Value const* failure = find_error(reply)) return done(server_error(failure->bytes));
      }
    }
    done(std::move(outcome));
  };
}

// A batch for one server: one request of all its commands, answered once
// all replies are in. As for a batch split over nodes, the first failure in
// queue order fails it, and a batch written and lost unanswered says that
// it may have been applied.
RequestPtr make_batch_request(std::vector<Command> const& commands, BatchHandler done) {
  auto request = std::make_shared<Request>();
  // One request carries several commands in one buffer, so the count tells how many replies belong
  // to it.
  request->command_count = commands.size();
  // One writing command makes the whole request a write: GET, SET, GET ends as false. An empty
  // list would stay true, but execute_batch() answers that one earlier.
  request->read_only = true;
  for (Command const& command : commands) {
    command.encode_to(request->commands);
    request->read_only = request->read_only && command.read_only();
  }
  request->done = first_failure_fails(std::move(done));
  return request;
}

// Collects the replies of a batch sent as separate requests (each may go to
// another node) and answers once all of them are in.
struct BatchJoin {
  // Shared by the handlers of all the batch's requests. result() dereferences the optionals, so it
  // may run only once `remaining` is zero and each of them is filled.
  BatchJoin(std::size_t count, BatchHandler handler)
      : outcomes(count),
        remaining(count),
        done(std::move(handler)),
        fate(std::make_shared<BatchFate>()) {}
  BatchJoin(BatchJoin const&) = delete;

  // Indexed by queue position, so replies that come in another order still end up in the order of
  // the commands.
  std::vector<std::optional<Result<Value>>> outcomes;
  // A plain counter, because the requests are answered on the strand.
  std::size_t remaining;
  BatchHandler done;
  // The same object hangs on each request of the batch, so a mark set through one of them is seen
  // here.
  std::shared_ptr<BatchFate> fate;

  // The first failure in queue order fails the whole batch, except that a
  // batch of which some entries may have been applied unanswered says so.
  Result<std::vector<Value>> result() {
    // Looked at before the single outcomes: even when an earlier entry failed plainly, the caller
    // must learn that others may have been applied.
    if (fate->outcome_unknown) return outcome_unknown();
    std::vector<Value> values;
    values.reserve(outcomes.size());
    for (auto& outcome : outcomes) {
      // Errors and values are moved out, so a second call would find nothing useful.
      if (!*outcome) return std::move(*outcome).error();
      values.push_back(std::move(*outcome).value());
    }
    return values;
  }
};

}  // namespace

Router::Router(asio::any_io_executor executor, Config config)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      completions_(std::make_shared<CompletionQueue>(executor)),
      config_(with_topology_tap(std::move(config))),
      core_(config_, random_seed()),
      timer_(strand_) {
  handshake_ = encode_handshake(config_);
  if (config_.tls) {
    auto tls = TlsSettings::make(*config_.tls);
    if (tls) {
      connection_options_.tls = std::move(tls).value();
    } else {
      tls_error_ = std::move(tls).error();
    }
  }
  connection_options_.keep_alive = config_.keep_alive;
  connection_options_.ping_interval = config_.ping_interval;
  if (config_.command_timeout.count() > 0)
    connection_options_.ping_timeout = config_.command_timeout;
  // Only the command connections track what they read: the blocking and
  // subscriber ones keep nothing.
  command_handshake_ = handshake_;
  command_options_ = connection_options_;
  if (config_.cache) {
    auto cache = std::make_shared<ReplyCache>(*config_.cache, config_.key_prefix);
    keep_replies(cache);
    command_handshake_ = encode_handshake(config_, true);
    command_options_.invalidations = std::move(cache);
  }
  // A replica serves reads once told READONLY, which a reconnection sends again.
  replica_handshake_ = command_handshake_;
  Command("READONLY").encode_to(replica_handshake_.bytes);
  ++replica_handshake_.count;
  BlockingPool::Settings blocking{handshake_,
                                  connection_options_,
                                  tls_error_,
                                  config_.connect_timeout,
                                  config_.blocking_connections,
                                  config_.max_attempts_per_command,
                                  config_.max_redirections,
                                  BlockingLeases::kIdleLimit,
                                  config_.observer};
  blocking_ = std::make_shared<BlockingPool>(strand_, std::move(blocking));
  if (std::holds_alternative<Sentinel>(config_.server)) setup_sentinel();
}

template <class Handler, class Outcome>
void Router::complete(Handler handler, Outcome outcome) {
  // Handler and outcome go to the completion queue instead of being called here. Both are moved
  // out when the entry runs, so it can run once only.
  completions_->push([handler = std::move(handler), outcome = std::move(outcome)]() mutable {
    handler(std::move(outcome));
  });
}

void Router::run() {
  auto self = shared_from_this();
  asio::post(strand_, [self]() {
    // Read and set on the strand only, so run() called twice, even from two threads, starts the
    // core once.
    if (self->started_) return;
    self->started_ = true;
    self->core_.start(RouterCore::Clock::now());
    if (self->sentinel_) self->watch_sentinels();
    self->perform();
  });
}

void Router::wait_connected(StatusHandler done) {
  auto self = shared_from_this();
  asio::post(strand_, [self, done = std::move(done)]() mutable {
    // The core answers on the strand; complete() then passes the status on to the completion
    // queue.
    self->core_.wait_connected([self, done = std::move(done)](Status outcome) mutable {
      self->complete(std::move(done), std::move(outcome));
    });
  });
}

template <class Handler>
bool Router::refused_after_quit(Handler& done) {
  if (!quit_called_.load(std::memory_order_acquire)) return false;
  complete(std::move(done), router_gone());
  return true;
}

void Router::execute(Command command, ReplyHandler done) {
  if (refused_after_quit(done)) return;
  command.prefix_keys(config_.key_prefix);
  if (auto refused = check_before_sending(command)) {
    complete(std::move(done), Result<Value>(std::move(*refused)));
    return;
  }
  RequestPtr request =
      make_request(command, core_.topology().routes_by_slot(), config_.isolate_blocking);
  // Answered on the strand, never inline in the caller: completing right
  // here saves a post per reply (the caller's executor decides where its
  // continuation runs).
  request->single = std::move(done);
  post_request(std::move(request));
}

void Router::execute_batch(std::vector<Command> commands, BatchHandler done) {
  if (refused_after_quit(done)) return;
  for (Command& command : commands) command.prefix_keys(config_.key_prefix);
  if (commands.empty()) {
    complete(std::move(done), Result<std::vector<Value>>(std::vector<Value>{}));
    return;
  }
  for (Command const& command : commands) {
    if (auto refused = check_before_sending(command)) {
      complete(std::move(done), Result<std::vector<Value>>(std::move(*refused)));
      return;
    }
  }
  bool const blocking = std::any_of(commands.begin(), commands.end(),
                                    [](Command const& command) { return command.blocking(); });
  // Asked here, before the strand, so that a batch is still one post.
  Topology const& topology = core_.topology();
  if (!topology.splits_batch(blocking)) {
    post_request(make_batch_request(commands, std::move(done)));
    return;
  }
  // One request per command, so that each can go to its own node.
  std::vector<RequestPtr> requests;
  requests.reserve(commands.size());
  for (Command const& command : commands)
    requests.push_back(make_request(command, topology.routes_by_slot(), config_.isolate_blocking));
  post_joined(std::move(requests), std::move(done));
}

// They are dispatched in one strand turn, so those for one connection go
// out in one write, in queue order.
void Router::post_joined(std::vector<RequestPtr> requests, BatchHandler done) {
  // Each handler holds the join, which therefore lives until the last request is answered or
  // dropped.
  auto join = std::make_shared<BatchJoin>(requests.size(), std::move(done));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i]->batch = join->fate;
    requests[i]->done = [join, i](Result<std::vector<Value>> outcome) {
      join->outcomes[i] = single_reply(std::move(outcome));
      // With three requests the count goes 2, 1, 0, and whichever reply comes third answers the
      // batch.
      if (--join->remaining > 0) return;
      join->done(join->result());
    };
  }
  post_requests(std::move(requests));
}

void Router::execute_encoded(EncodedBatch batch, BatchHandler done) {
  if (refused_after_quit(done)) return;
  batch.prefix_keys(config_.key_prefix);
  if (batch.size() == 0) {
    complete(std::move(done), Result<std::vector<Value>>(std::vector<Value>{}));
    return;
  }
  Topology const& topology = core_.topology();
  std::optional<std::uint16_t> const slot =
      topology.routes_by_slot() ? batch.slot : std::optional<std::uint16_t>{};
  if (!topology.splits_batch(false)) {
    auto request = std::make_shared<Request>();
    request->command_count = batch.size();
    request->slot = slot;
    request->read_only = batch.read_only;
    request->commands = std::move(batch.wire);
    request->done = first_failure_fails(std::move(done));
    post_request(std::move(request));
    return;
  }
  // Each command its own request, as for a batch of commands, so that a
  // redirection sends that command's bytes again.
  std::vector<RequestPtr> requests;
  requests.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto request = std::make_shared<Request>();
    request->commands = std::string(batch.command(i));
    request->slot = slot;
    request->read_only = batch.read_only;
    requests.push_back(std::move(request));
  }
  post_joined(std::move(requests), std::move(done));
}

namespace {

RequestPtr make_raw_request(RawCall call, bool clustered) {
  auto request = std::make_shared<Request>();
  // Built from the caller's words only: the server judges them.
  request->commands = std::move(call.commands);
  request->command_count = call.command_count;
  if (clustered) request->slot = call.slot;
  request->read_only = call.read_only;
  request->transaction = call.transaction;
  // Taken from the call alone: the isolate_blocking setting has no say over raw calls.
  request->isolated = call.isolated;
  return request;
}

}  // namespace

void Router::execute_raw(RawCall call, BatchHandler done) {
  if (refused_after_quit(done)) return;
  RequestPtr request = make_raw_request(std::move(call), core_.topology().routes_by_slot());
  request->done = std::move(done);
  post_request(std::move(request));
}

void Router::execute_whole(RawCall call, ReplyHandler done) {
  if (refused_after_quit(done)) return;
  RequestPtr request = make_raw_request(std::move(call), core_.topology().routes_by_slot());
  request->whole = true;
  request->single = std::move(done);
  post_request(std::move(request));
}

std::shared_ptr<Subscriber> Router::subscriber() {
  std::lock_guard lock(subscriber_mutex_);
  if (!subscriber_ && !subscriber_ended_) {
    // Behind sentinels its rounds learn into the client's one list.
    subscriber_ = make_subscriber(executor_, config_, handshake_, connection_options_, tls_error_,
                                  sentinel_resolver_);
    if (auto* tap = dynamic_cast<TopologyTap*>(config_.observer.get())) {
      std::weak_ptr<Router> weak = weak_from_this();
      subscriber_->watch_map([weak] {
        if (auto router = weak.lock()) router->want_map();
      });
      tap->on_topology([weak] {
        if (auto router = weak.lock()) router->publish_map();
      });
      publish_map();
    }
  }
  return subscriber_;
}

void Router::want_map() {
  asio::post(strand_, [self = shared_from_this()] {
    self->core_.map_wanted(RouterCore::Clock::now());
    self->perform();
  });
}

void Router::publish_map() {
  asio::post(strand_, [self = shared_from_this()] {
    std::shared_ptr<Subscriber> subscriber;
    {
      // The lock covers just the copy of the pointer, so on_map() runs without it.
      std::lock_guard lock(self->subscriber_mutex_);
      subscriber = self->subscriber_;
    }
    // The subscriber gets a snapshot of its own, which stays as it is while the core changes its
    // map. An empty map is not passed on.
    if (subscriber && !self->core_.slots().empty())
      subscriber->on_map(std::make_shared<SlotMap const>(self->core_.slots()));
  });
}

void Router::close_subscriber() {
  std::shared_ptr<Subscriber> subscriber;
  {
    std::lock_guard lock(subscriber_mutex_);
    // Set under the same lock as the pointer is taken: a concurrent subscriber() has either made
    // its object already, and it is closed below, or gets null.
    subscriber_ended_ = true;
    subscriber = std::move(subscriber_);
  }
  if (subscriber) subscriber->close();
}

// The line between the calls that are sent and those that are refused is
// this call: those made before it (held for a lookup too) go to the core
// ahead of QUIT.
void Router::quit(StatusHandler done) {
  quit_called_.store(true, std::memory_order_release);
  if (ReplyCache* const cache = reply_cache()) cache->close();
  close_subscriber();
  auto self = shared_from_this();
  asio::post(strand_, [self, done = std::move(done)]() mutable {
    self->drain_inbox();
    self->after_held([self, done = std::move(done)]() mutable {
      self->unblock_then([self, done = std::move(done)]() mutable {
        self->core_.quit(
            [self, done = std::move(done)](Status outcome) mutable {
              self->complete(std::move(done), std::move(outcome));
            },
            RouterCore::Clock::now());
        self->perform();
      });
    });
  });
}

void Router::close() {
  quit_called_.store(true, std::memory_order_release);
  if (ReplyCache* const cache = reply_cache()) cache->close();
  close_subscriber();
  auto self = shared_from_this();
  asio::post(strand_, [self]() {
    self->drain_inbox();
    self->fail_held(router_gone());
    self->core_.close();
    self->perform();
  });
}

void Router::post_requests(std::vector<RequestPtr> requests) {
  std::vector<Submission> submissions;
  submissions.reserve(requests.size());
  for (RequestPtr& request : requests) submissions.push_back(Submission{std::move(request), {}});
  if (inbox_.push_all(std::move(submissions)))
    asio::defer(strand_, [self = shared_from_this()]() { self->drain_inbox(); });
}

void Router::post_request(RequestPtr request) {
  if (inbox_.push(Submission{std::move(request), {}}))
    asio::defer(strand_, [self = shared_from_this()]() { self->drain_inbox(); });
}

void Router::post_planned(RequestPtr request, std::unique_ptr<CallPlan> plan) {
  if (inbox_.push(Submission{std::move(request), std::move(plan)}))
    asio::defer(strand_, [self = shared_from_this()]() { self->drain_inbox(); });
}

void Router::dispatch(RequestPtr request, RouterCore::Time now) {
  // Its block time is its own: no command timeout.
  if (request->isolated) {
    submit_blocking(std::move(request));
    return;
  }
  core_.submit(std::move(request), now);
}

void Router::drain_inbox() {
  std::vector<Submission> submissions = inbox_.take(std::move(inbox_spare_));
  auto const now = RouterCore::Clock::now();
  bool holding = !held_.empty();
  for (Submission& submission : submissions) {
    // Behind a call that waits for its plan, every later call waits too.
    if (holding || submission.plan) {
      held_.push_back(std::move(submission));
      holding = true;
      continue;
    }
    dispatch(std::move(submission.request), now);
  }
  submissions.clear();
  inbox_spare_ = std::move(submissions);
  if (holding) advance_held();
  perform();
}

// ---- on the strand from here on ----

// A request that runs out of time is answered with the timeout; its reply,
// when it comes, is matched and dropped as usual. The timer goes as soon as
// the request is answered.
void Router::start_deadline(RequestPtr const& request, std::chrono::milliseconds limit) {
  // An answered request needs no timer, and its handlers must not be wrapped any more.
  if (!request->open()) return;
  auto timer = std::make_shared<asio::steady_timer>(strand_, limit);
  // The timer is held by its own wait, while the request is held weakly: a waiting timer must not
  // keep an answered request alive.
  timer->async_wait([timer, weak = std::weak_ptr<Request>(request),
                     router = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto expired = weak.lock()) {
      Error timed_out{ErrorKind::Timeout, "Command timed out."};
      // The node it was routed to last.
      auto self = router.lock();
      // ~0u marks a request that was never routed; the error then names no address.
      if (self && expired->sent_to != ~0u)
        timed_out.address = self->core_.address_of(expired->sent_to);
      expired->finish(std::move(timed_out));
    }
  });
  // The handler is wrapped so that any answer cancels the timer. finish() from the timer itself
  // passes through here too, where the cancel has nothing left to do.
  if (request->single) {
    request->single = [timer, inner = std::move(request->single)](Result<Value> outcome) mutable {
      timer->cancel();
      inner(std::move(outcome));
    };
  } else if (request->done) {
    request->done = [timer,
                     inner = std::move(request->done)](Result<std::vector<Value>> outcome) mutable {
      timer->cancel();
      inner(std::move(outcome));
    };
  }
}

namespace {

// A slot moved: the keys read from the node that held it are tracked there
// no more.
bool redirected(Request const& request) {
  for (Value const& reply : request.replies) {
    if (reply.is_error() && reply.bytes.starts_with("MOVED ")) return true;
  }
  return false;
}

}  // namespace

void Router::NodeListener::on_answered(Connection&, RequestPtr request) {
  router.answered(id, std::move(request));
}

void Router::answered(NodeId id, RequestPtr request) {
  if (ReplyCache* const cache = reply_cache(); cache && redirected(*request)) cache->drop_all();
  core_.answered(id, std::move(request), RouterCore::Clock::now());
  perform();
}

void Router::perform() {
  // An inner call would swap performing_batch_ while the outer loop is still walking through it.
  if (performing_) return;  // the outer call takes what was added
  performing_ = true;
  auto& actions = core_.actions();
  while (!actions.empty()) {
    // The two vectors trade places and keep their capacity.
    std::vector<RouterCore::Action>& batch = performing_batch_;
    // Actions added during this round land in the core's vector, not in the one being walked. If
    // the second of three actions adds another, all three finish first and the loop then takes the
    // new one.
    batch.swap(actions);
    for (RouterCore::Action& action : batch) {
      std::visit([this](auto& kind) { carry_out(kind); }, action);
    }
    // Must come before the next swap, which would otherwise hand the finished actions back to the
    // core to be carried out again.
    batch.clear();
  }
  performing_ = false;
  arm_timer();
}

void Router::carry_out(action::Send& send) {
  // The connection can be gone between the core's decision and this step. The request must still
  // be answered, or its caller would wait forever.
  if (Connection* const connection = serving(send.id)) {
    connection->submit(std::move(send.request));
  } else {
    send.request->finish(Error{ErrorKind::Io, "Connection closed.", core_.address_of(send.id)});
  }
}

void Router::carry_out(action::Connect& connect) {
  asio::co_spawn(strand_, connect_node(connect.id, std::move(connect.node), connect.replica_reads),
                 asio::detached);
}

void Router::carry_out(action::Close& close) {
  if (Connection* const connection = serving(close.id)) connection->close();
}

void Router::carry_out(action::Discover& discover) {
  asio::co_spawn(strand_, run_discovery(std::move(discover.nodes)), asio::detached);
}

void Router::carry_out(action::KeepProbe& keep) {
  // The move leaves probe_ null, so the clean-up at the end of run_discovery() does not close the
  // connection kept here.
  if (probe_) adopt(keep.id, std::move(probe_));
}

void Router::carry_out(action::DropProbe&) {
  if (probe_) std::exchange(probe_, nullptr)->close();
}

void Router::carry_out(action::StartDeadline& deadline) {
  start_deadline(deadline.request, deadline.limit);
}

void Router::carry_out(action::Stop&) { close_everything(); }

void Router::arm_timer() {
  if (closed_) return;
  RouterCore::Time const wake = core_.next_wake();
  // A later wake needs nothing: the timer that fires first asks again.
  if (wake >= armed_) return;
  armed_ = wake;
  timer_.expires_at(wake);
  timer_.async_wait([self = shared_from_this(), wake](std::error_code ec) {
    // A wait that had already expired when the timer was set anew still arrives without an error;
    // the differing wake time gives it away.
    if (ec || self->armed_ != wake) return;
    // Reset before perform(), or arm_timer() would take the fired timer for a pending one and
    // never set a later wake.
    self->armed_ = RouterCore::Time::max();
    self->core_.timer(RouterCore::Clock::now());
    self->perform();
  });
}

void Router::close_everything() {
  closed_ = true;
  release_parked_blocking();  // the core has stopped: they fail with its reason
  for (auto& connection : connections_) {
    if (connection) connection->close();
  }
  for (auto& connection : opening_) connection->close();
  blocking_->close();
  if (watching_) std::exchange(watching_, nullptr)->close();
  if (sentinel_resolver_) sentinel_resolver_->forget(switch_listener_);
  timer_.cancel();
}

std::shared_ptr<Connection> Router::make_connection(Node const& node, bool replica_reads) {
  auto connection = std::make_shared<Connection>(
      strand_, node, replica_reads ? replica_handshake_ : command_handshake_, command_options_);
  opening_.push_back(connection);
  return connection;
}

asio::awaitable<void> Router::connect_node(NodeId id, Node node, bool replica_reads) {
  auto self = shared_from_this();
  if (sentinel_) {
    co_await connect_through_sentinels(id);
    co_return;
  }
  std::shared_ptr<Connection> connection = make_connection(node, replica_reads);
  // TLS settings that could not be made fail every connection alike.
  Status opened = tls_error_ ? Status(*tls_error_) : Status(Done{});
  if (opened) opened = co_await connection->open(config_.connect_timeout);
  std::erase(opening_, connection);
  if (core_.stopped()) {
    connection->close();
    co_return;
  }
  if (!opened) {
    Error why = std::move(opened).error();
    why.address = node_address(node);
    core_.open_failed(id, why, RouterCore::Clock::now());
  } else {
    adopt(id, std::move(connection));
    core_.opened(id, RouterCore::Clock::now());
  }
  perform();
}

void Router::adopt(NodeId id, std::shared_ptr<Connection> connection) {
  // What the connection it replaces tracked is no longer promised.
  if (ReplyCache* const cache = reply_cache()) cache->drop_all();
  if (connections_.size() <= id) connections_.resize(id + 1);
  connections_[id] = connection;
  asio::co_spawn(strand_, serve(id, std::move(connection)), asio::detached);
}

asio::awaitable<void> Router::serve(NodeId id, std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  if (listeners_.size() <= id) listeners_.resize(id + 1);
  if (!listeners_[id]) listeners_[id] = std::make_unique<NodeListener>(*this, id);
  Error why = co_await connection->serve(*listeners_[id]);
  // Its tracking ended with it: nothing kept is served until read again.
  if (ReplyCache* const cache = reply_cache()) cache->drop_all();
  why.address = core_.address_of(id);
  if (id < connections_.size() && connections_[id] == connection) connections_[id].reset();
  core_.lost(id, why, connection->take_unanswered(), RouterCore::Clock::now());
  perform();
}

asio::awaitable<void> Router::run_discovery(std::vector<Node> candidates) {
  auto self = shared_from_this();
  DiscoveryPlan plan;
  plan.candidates = std::move(candidates);
  plan.limit = config_.connect_timeout;
  // Every probe is closed or kept by now: none stays among the opening.
  auto made = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
  plan.make = [this, made](Node const& node) {
    made->push_back(make_connection(node));
    return made->back();
  };
  plan.cancelled = [this]() { return core_.stopped(); };
  Result<Discovered> found = co_await discover(std::move(plan));
  // Taken off in both outcomes; from here on the found probe is this function's to close or hand
  // over.
  for (auto const& probe : *made) std::erase(opening_, probe);
  if (core_.stopped()) {
    if (found) found.value().connection->close();
    co_return;
  }
  auto const now = RouterCore::Clock::now();
  if (!found) {
    core_.discovery_failed(std::move(found).error(), now);
    perform();
    co_return;
  }
  Discovered& discovered = found.value();
  // The core keeps the probe (KeepProbe) or drops it.
  probe_ = std::move(discovered.connection);
  core_.discovered(discovered.ranges, discovered.asked, now);
  perform();
  // Closes a probe that no action has taken, so that it is not left open.
  if (probe_) std::exchange(probe_, nullptr)->close();
}

}  // namespace kesta::redis
