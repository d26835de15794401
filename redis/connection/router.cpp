/*
 * Keeps a client's connections to its server or cluster masters open and carries commands over
 * them. Callers drop requests into a mutex-guarded inbox; a drain on the strand dispatches them to
 * a connection, or parks them in pending_ while none can take them. Replies come back through
 * on_answered, which finishes a request or sends it again after a cluster error, and on_lost
 * requeues what a broken connection left. One coroutine, connection_task, establishes connections
 * and flushes pending_; request_refresh wakes it. The connection state these parts share belongs
 * to the strand, and stop ends them all.
 */
#include "redis/connection/router.hpp"

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/cluster/redirect.hpp"
#include "redis/connection/checks.hpp"
#include "redis/connection/handshake.hpp"

namespace kesta::redis {

namespace {

Error router_gone() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

// The command is encoded once here; a retry or a redirection sends the same bytes, and the slot is
// kept so that the request can be routed again without the command.
RequestPtr make_request(Command const& command) {
  auto request = std::make_shared<Request>();
  command.encode_to(request->commands);
  request->slot = command.slot();
  request->blocking = command.blocking();
  request->block_time = command.block_time();
  return request;
}

// Collects the replies of a batch sent as separate requests (each may go to
// another node) and answers once all of them are in.
struct BatchJoin {
  BatchJoin(std::size_t count, BatchHandler handler)
      : outcomes(count), remaining(count), done(std::move(handler)) {}
  BatchJoin(BatchJoin const&) = delete;

  std::vector<std::optional<Result<Value>>> outcomes;
  std::size_t remaining;
  BatchHandler done;

  // The first failure in queue order fails the whole batch.
  Result<std::vector<Value>> result() {
    // Call it once, after `remaining` has reached zero: it dereferences the outcomes unchecked and
    // moves the values out. If the second and third of three commands failed, the batch gets the
    // second's error, whichever reply came first.
    std::vector<Value> values;
    values.reserve(outcomes.size());
    for (auto& outcome : outcomes) {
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
      config_(std::move(config)),
      wake_(strand_),
      backoff_(strand_),
      random_(random_seed()) {
  for (Command const& command : handshake_commands(config_)) {
    command.encode_to(handshake_);
    ++handshake_count_;
  }
  if (auto* clustered = std::get_if<Clustered>(&config_.server)) {
    clustered_ = true;
    if (clustered->nodes.empty()) {
      // A bad configuration is not thrown from here: establish returns config_error_ before
      // opening anything, so it takes the same path as a failed connect.
      config_error_ = Error{ErrorKind::Config, "The cluster node list is empty."};
    }
  } else if (std::holds_alternative<Sentinel>(config_.server)) {
    config_error_ = Error{ErrorKind::Config, "Sentinel deployments are not supported."};
  }
  if (config_.tls) {
    auto tls = TlsSettings::make(*config_.tls);
    if (tls) {
      connection_options_.tls = std::move(tls).value();
    } else if (!config_error_) {
      config_error_ = std::move(tls).error();
    }
  }
  connection_options_.keep_alive = config_.keep_alive;
  connection_options_.ping_interval = config_.ping_interval;
  // With a command timeout of 2000 ms an idle PING also gets 2000 ms instead of the default 5000;
  // with 0 the default stays.
  if (config_.command_timeout.count() > 0)
    connection_options_.ping_timeout = config_.command_timeout;
}

template <class Handler, class Outcome>
void Router::complete(Handler handler, Outcome outcome) {
  completions_->push([handler = std::move(handler), outcome = std::move(outcome)]() mutable {
    handler(std::move(outcome));
  });
}

void Router::run() {
  auto self = shared_from_this();
  asio::post(strand_, [self]() {
    // A second call finds started_ set and spawns nothing, so a router has a single
    // connection_task.
    if (self->started_ || self->stopped_) return;
    self->started_ = true;
    asio::co_spawn(
        self->strand_, [self]() { return self->connection_task(); }, asio::detached);
  });
}

void Router::wait_connected(StatusHandler done) {
  auto self = shared_from_this();
  asio::post(strand_, [self, done = std::move(done)]() mutable {
    if (self->stopped_) {
      self->complete(std::move(done), Status(*self->stop_error_));
    } else if (self->connected_ || self->ever_connected_) {
      // Having connected once is enough: during a later reconnect the caller is told of success,
      // and its commands wait in pending_.
      self->complete(std::move(done), Status(Done{}));
    } else {
      self->waiters_.push_back(std::move(done));
    }
  });
}

void Router::execute(Command command, ReplyHandler done) {
  if (auto refused = check_before_sending(command)) {
    complete(std::move(done), Result<Value>(std::move(*refused)));
    return;
  }
  RequestPtr request = make_request(command);
  // Answered on the strand, never inline in the caller: completing right
  // here saves a post per reply (the caller's executor decides where its
  // continuation runs).
  request->single = std::move(done);
  post_request(std::move(request));
}

void Router::execute_batch(std::vector<Command> commands, BatchHandler done) {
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
  // One request per command, so that on a cluster each goes to its own node;
  // they are dispatched in one strand turn, so those for one connection go
  // out in one write, in queue order.
  auto join = std::make_shared<BatchJoin>(commands.size(), std::move(done));
  std::vector<RequestPtr> requests;
  requests.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    RequestPtr request = make_request(commands[i]);
    request->done = [join, i](Result<std::vector<Value>> outcome) {
      join->outcomes[i] = single_reply(std::move(outcome));
      if (--join->remaining > 0) return;
      join->done(join->result());
    };
    requests.push_back(std::move(request));
  }
  post_requests(std::move(requests));
}

void Router::quit(StatusHandler done) {
  auto self = shared_from_this();
  asio::post(strand_,
             [self, done = std::move(done)]() mutable { self->begin_quit(std::move(done)); });
}

void Router::post_requests(std::vector<RequestPtr> requests) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mutex_);
    if (inbox_.empty()) {
      inbox_ = std::move(requests);
    } else {
      for (RequestPtr& request : requests) inbox_.push_back(std::move(request));
    }
    // Only a caller that finds the flag clear posts a drain. If three requests arrive before it
    // runs, the first posts and the other two just join the inbox.
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) asio::defer(strand_, [self = shared_from_this()]() { self->drain_inbox(); });
}

void Router::post_request(RequestPtr request) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.push_back(std::move(request));
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) asio::defer(strand_, [self = shared_from_this()]() { self->drain_inbox(); });
}

void Router::drain_inbox() {
  // The two vectors trade places and keep their capacity.
  std::vector<RequestPtr> requests = std::move(inbox_spare_);
  {
    std::lock_guard lock(inbox_mutex_);
    requests.swap(inbox_);
    // Cleared under the same lock as the swap, so a request pushed afterwards posts its own drain.
    // Cleared after the lock is released, a request arriving in between could sit in the inbox
    // with no drain on its way.
    drain_posted_ = false;
  }
  for (RequestPtr& request : requests) dispatch(std::move(request));
  requests.clear();
  inbox_spare_ = std::move(requests);
}

// ---- on the strand from here on ----

void Router::dispatch(RequestPtr request, bool settled) {
  if (!request->open()) return;  // its time limit ran out while it waited
  if (stopped_ || quitting_) {
    request->finish(stop_error_ ? *stop_error_ : router_gone());
    return;
  }
  // A request can pass through dispatch several times, on a redirection, a retry or after a lost
  // connection; timer_started keeps its time limit running from the first pass.
  if (config_.command_timeout.count() > 0 && !request->timer_started) start_command_timer(request);
  if (!connected_) {
    pending_.push_back(std::move(request));
    return;
  }
  Connection* connection = route(*request);
  if (connection) {
    connection->submit(std::move(request));
    return;
  }
  // flush_pending passes `settled` after an attempt to establish: having no route now means
  // failure, otherwise the request would cycle between pending_ and one refresh after another.
  if (settled) {
    std::string where = request->target ? *request->target
                        : request->slot ? "slot " + std::to_string(*request->slot)
                                        : std::string("keyless commands");
    request->finish(Error{ErrorKind::Cluster, "No connection serves " + where + "."});
    return;
  }
  pending_.push_back(std::move(request));
  request_refresh();
}

// Off by default. A request that runs out of time is answered with the
// timeout; its reply, when it comes, is matched and dropped as usual.
void Router::start_command_timer(RequestPtr const& request) {
  request->timer_started = true;
  auto limit = config_.command_timeout;
  // A blocking read waits its own block time first; a block of 0 is forever.
  if (request->blocking) {
    if (request->block_time.count() == 0) return;
    // With a limit of 1000 ms and a block time of 2000 ms the timer is set to 3000 ms.
    limit += request->block_time;
  }
  auto timer = std::make_shared<asio::steady_timer>(strand_, limit);
  // The handler owns the timer, which keeps it alive until it fires, and holds the request weakly,
  // so an answered request is not kept in memory for the rest of its limit.
  timer->async_wait([timer, weak = std::weak_ptr<Request>(request)](std::error_code ec) {
    if (ec) return;
    if (auto expired = weak.lock()) {
      expired->finish(Error{ErrorKind::Timeout, "Command timed out."});
    }
  });
}

Connection* Router::route(Request const& request) {
  if (live_.empty()) return nullptr;
  if (!clustered_) return live_.begin()->second.get();
  // A target comes from an ASK redirection and overrides the slot map. If its node has no live
  // connection the result is null, and dispatch parks the request and asks for a refresh, or fails
  // it when settled.
  if (request.target) {
    auto found = live_.find(*request.target);
    return found == live_.end() ? nullptr : found->second.get();
  }
  if (request.slot) {
    std::string const* owner = slots_.owner_address(*request.slot);
    if (!owner) return nullptr;
    auto found = live_.find(*owner);
    return found == live_.end() ? nullptr : found->second.get();
  }
  // Keyless: the master of slot 0, so that the choice is stable.
  if (std::string const* owner = slots_.owner_address(0)) {
    auto found = live_.find(*owner);
    if (found != live_.end()) return found->second.get();
  }
  return live_.begin()->second.get();
}

void Router::on_answered(Connection& from, RequestPtr request) {
  if (request->asking) {
    // The ASKING reply; the redirection is good for this attempt only.
    request->replies.erase(request->replies.begin());
    request->asking = false;
    request->target.reset();
  }
  if (clustered_ && follow_cluster_error(from, request)) return;
  request->finish(std::move(request->replies));
}

// True when the request was sent again (or will be).
bool Router::follow_cluster_error(Connection& from, RequestPtr& request) {
  if (request->command_count != 1 || request->replies.size() != 1 ||
      !request->replies[0].is_error())
    return false;
  std::string const& text = request->replies[0].bytes;
  if (auto redirect = parse_redirect(text)) {
    // With max_redirections at 5 the fifth redirection is still followed; on the sixth the error
    // itself becomes the reply.
    if (request->redirections >= config_.max_redirections) return false;
    ++request->redirections;
    // An empty host is the host of the node that answered.
    Node node{redirect->host.empty() ? from.node().host
                                     : std::make_shared<const std::string>(redirect->host),
              redirect->port};
    if (redirect->kind == Redirect::Kind::Moved) {
      // MOVED corrects this one slot at once, so the request can go to the new owner now if that
      // node is connected; the refresh fetches the rest of the map.
      slots_.assign(redirect->slot, node);
      request->target.reset();
      request_refresh();
    } else {
      request->target = node_address(node);
      request->asking = true;
    }
    // `text` refers into replies, so they can be cleared only after its last use.
    request->replies.clear();
    dispatch(std::move(request));
    return true;
  }
  if (is_transient_cluster_error(text) && request->attempts < config_.max_attempts_per_command) {
    request->replies.clear();
    asio::co_spawn(strand_, retry_later(std::move(request)), asio::detached);
    return true;
  }
  return false;
}

asio::awaitable<void> Router::retry_later(RequestPtr request) {
  auto self = shared_from_this();
  asio::steady_timer pause(strand_);
  std::uniform_int_distribution<long> jitter(0, config_.reconnect.max_jitter.count());
  pause.expires_after(config_.reconnect.delay + std::chrono::milliseconds(jitter(random_)));
  std::error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // This merely flags the refresh and wakes connection_task, which runs later on the strand; the
  // dispatch that follows still routes by the current map.
  request_refresh();
  dispatch(std::move(request));
}

void Router::request_refresh() {
  // The flag is needed besides the cancel, which ends a wait already in progress but has no effect
  // when connection_task is busy elsewhere; the task then sees the flag on its next turn.
  needs_establish_ = true;
  wake_.cancel();
}

void Router::flush_pending() {
  // Emptied first, because dispatch appends to pending_ again when connected_ has turned false in
  // the meantime.
  std::deque<RequestPtr> waiting = std::move(pending_);
  pending_.clear();
  for (RequestPtr& request : waiting) dispatch(std::move(request), true);
}

void Router::on_lost(Connection& connection, Error const& why) {
  auto found = live_.find(connection.address());
  // A newer connection may hold the same address by now; the pointer comparison keeps it from
  // being removed.
  if (found != live_.end() && found->second.get() == &connection) live_.erase(found);
  std::vector<RequestPtr> unanswered = connection.take_unanswered();
  if (stopped_) {
    for (RequestPtr& request : unanswered) request->finish(*stop_error_);
    return;
  }
  // Written but unanswered requests go again on the next connection, ahead
  // of everything submitted since, until their attempts are used up.
  for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
    RequestPtr& request = *it;
    if (!request->open()) continue;
    if (!request->retryable || request->attempts >= config_.max_attempts_per_command) {
      request->finish(why);
    } else {
      request->asking = false;
      request->target.reset();
      request->replies.clear();
      // Going backwards with push_front keeps the order: A, B, C lost with D already pending gives
      // A, B, C, D.
      pending_.push_front(std::move(request));
    }
  }
  if (stopped_ || quitting_) return;
  // Even on a cluster the loss of one connection clears this, so new requests wait in pending_
  // until establish has succeeded again; the surviving connections stay in live_ and go on
  // serving.
  connected_ = false;
  request_refresh();
}

void Router::begin_quit(StatusHandler done) {
  if (stopped_ || quitting_) {
    complete(std::move(done), Status(router_gone()));
    return;
  }
  if (!connected_ || live_.empty()) {
    stop(router_gone());
    complete(std::move(done), Status(Done{}));
    return;
  }
  quitting_ = true;
  std::deque<RequestPtr> waiting = std::move(pending_);
  pending_.clear();
  for (RequestPtr& request : waiting) request->finish(router_gone());

  auto shared_done = std::make_shared<StatusHandler>(std::move(done));
  auto remaining = std::make_shared<std::size_t>(live_.size());
  auto self = shared_from_this();
  for (auto& [address, connection] : live_) {
    Command quit_command("QUIT");
    RequestPtr request = make_request(quit_command);
    // A QUIT that is not answered must finish with the connection's error instead of being queued
    // again, or `remaining` would not reach zero and the caller would go on waiting.
    request->retryable = false;
    // The reply text is not passed on; a connection that drops instead of
    // answering is closed all the same.
    request->done = [self, shared_done, remaining](Result<std::vector<Value>>) {
      if (--*remaining > 0) return;
      self->stop(router_gone());
      self->complete(std::move(*shared_done), Status(Done{}));
    };
    connection->submit(std::move(request));
  }
}

void Router::stop(Error why) {
  if (stopped_) return;
  // Set before anything is finished, so that code reached from the handlers below finds the router
  // stopped. The first reason given is the one kept.
  stopped_ = true;
  connected_ = false;
  stop_error_ = why;
  settle_waiters(why);
  std::deque<RequestPtr> waiting = std::move(pending_);
  pending_.clear();
  for (RequestPtr& request : waiting) request->finish(why);
  // Closing ends a connection's serve, and on_lost then answers its unanswered requests with
  // stop_error_; a connection still opening returns to open_node, which sees stopped_.
  for (auto& [address, connection] : live_) connection->close();
  for (auto& connection : opening_) connection->close();
  wake_.cancel();
  backoff_.cancel();
}

void Router::settle_waiters(Status const& outcome) {
  std::vector<StatusHandler> waiters = std::move(waiters_);
  waiters_.clear();
  for (StatusHandler& waiter : waiters) complete(std::move(waiter), outcome);
}

void Router::adopt(std::shared_ptr<Connection> connection) {
  // Registered before serving starts, so the connection can be routed to at once; requests
  // submitted until then are queued in it.
  live_[connection->address()] = connection;
  asio::co_spawn(strand_, serve(std::move(connection)), asio::detached);
}

asio::awaitable<void> Router::serve(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  Error why = co_await connection->serve(*this);
  on_lost(*connection, why);
}

asio::awaitable<void> Router::backoff(unsigned attempt) {
  ReconnectPolicy const& policy = config_.reconnect;
  if (policy.max_delay) {
    // Uniform in [delay, min(max_delay, delay * 2^attempt)].
    long const low = policy.delay.count();
    long high = policy.max_delay->count();
    // With a delay of 100 ms and a maximum of 5000, attempt 0 waits exactly 100, attempt 3 draws
    // from 100 to 800, and attempt 6 would reach 6400, so it draws from 100 to 5000. The check
    // against 31 keeps the shift count below the width of a 32-bit long.
    if (attempt < 31 && (low << attempt) < high) high = low << attempt;
    std::uniform_int_distribution<long> wait(low, std::max(low, high));
    backoff_.expires_after(std::chrono::milliseconds(wait(random_)));
  } else {
    std::uniform_int_distribution<long> jitter(0, policy.max_jitter.count());
    backoff_.expires_after(policy.delay + std::chrono::milliseconds(jitter(random_)));
  }
  std::error_code ignored;
  co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Router::open_node(Node const& node) {
  auto connection = std::make_shared<Connection>(strand_, node, handshake_, handshake_count_,
                                                 connection_options_);
  // Listed so that stop can close it while it connects; it enters live_ later, in adopt.
  opening_.push_back(connection);
  Status opened = co_await connection->open(config_.connect_timeout);
  std::erase(opening_, connection);
  // stop may have run during the await, and a connection that opened just then must not be
  // adopted.
  if (stopped_) {
    connection->close();
    co_return *stop_error_;
  }
  if (!opened) co_return std::move(opened).error();
  co_return connection;
}

asio::awaitable<Status> Router::establish() {
  if (config_error_) co_return *config_error_;
  if (clustered_) co_return co_await establish_cluster();
  co_return co_await establish_single();
}

asio::awaitable<Status> Router::establish_single() {
  auto opened = co_await open_node(std::get<Centralized>(config_.server).node);
  if (!opened) co_return std::move(opened).error();
  adopt(std::move(opened).value());
  co_return Done{};
}

asio::awaitable<Status> Router::establish_cluster() {
  // Ask the masters known so far first, then the seed nodes, until one answers.
  std::vector<Node> candidates = slots_.masters();
  for (Node const& seed : std::get<Clustered>(config_.server).nodes) candidates.push_back(seed);

  std::optional<Error> last_error;
  for (Node const& candidate : candidates) {
    auto probe = co_await open_node(candidate);
    if (stopped_) co_return *stop_error_;
    if (!probe) {
      last_error = std::move(probe).error();
      // A refused login or database is the same on every node.
      if (last_error->kind != ErrorKind::Io) co_return *last_error;
      continue;
    }
    std::shared_ptr<Connection> connection = std::move(probe).value();
    auto request = std::make_shared<Request>();
    Command("CLUSTER").arg("SLOTS").encode_to(request->commands);
    auto answer = co_await connection->round_trip(request);
    if (stopped_) {
      connection->close();
      co_return *stop_error_;
    }
    if (!answer || answer.value().empty()) {
      connection->close();
      last_error = answer ? server_error("") : std::move(answer).error();
      continue;
    }
    Value const& reply = answer.value().front();
    if (reply.is_error()) {
      connection->close();
      last_error = server_error(reply.bytes);
      continue;
    }
    auto ranges = parse_cluster_slots(reply, candidate);
    if (!ranges) {
      connection->close();
      last_error = std::move(ranges).error();
      continue;
    }
    SlotMap fresh(ranges.value());
    if (fresh.empty()) {
      connection->close();
      last_error = Error{ErrorKind::Cluster, "The cluster serves no slots."};
      continue;
    }
    // Keep the probe when it is a master we are not connected to yet.
    bool kept = false;
    for (Node const& master : fresh.masters()) {
      std::string address = node_address(master);
      // Addresses are compared as text. A seed named differently from what the cluster reports is
      // closed below, and that master is opened under its reported address; the probe of a replica
      // or of a master already connected is closed too.
      if (!kept && address == connection->address() && !live_.count(address)) {
        adopt(connection);
        kept = true;
      }
    }
    if (!kept) connection->close();
    for (Node const& master : fresh.masters()) {
      // Masters already connected are left alone, so a refresh opens just the missing ones; those
      // adopted before a failure stay in live_ for the next attempt.
      if (live_.count(node_address(master))) continue;
      auto opened = co_await open_node(master);
      if (stopped_) co_return *stop_error_;
      if (!opened) {
        // Once connected, a master that cannot be reached takes down only its
        // own slots: their commands fail, the others go on, and the next
        // refresh tries it again.
        if (ever_connected_ && opened.error().kind == ErrorKind::Io && !live_.empty()) continue;
        co_return std::move(opened).error();
      }
      adopt(std::move(opened).value());
    }
    slots_ = std::move(fresh);
    co_return Done{};
  }
  co_return last_error ? *last_error : Error{ErrorKind::Cluster, "No cluster node answered."};
}

asio::awaitable<void> Router::connection_task() {
  auto self = shared_from_this();
  unsigned failures = 0;
  while (!stopped_) {
    if (connected_) {
      while (!needs_establish_ && !stopped_) {
        // The expiry is the furthest time point, so in practice a cancel from request_refresh or
        // stop is what ends the wait.
        wake_.expires_at(asio::steady_timer::time_point::max());
        std::error_code ignored;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (stopped_) break;
      // Cleared before establish runs, so a refresh requested while it awaits is seen on the next
      // turn instead of being wiped.
      needs_establish_ = false;
      if (connected_) {
        // A cluster refresh while the connections stand; a failure leaves
        // the current map in place.
        Status refreshed = co_await establish();
        (void)refreshed;
        if (stopped_) break;
        // Runs after a failed refresh too: parked requests that still have no route are answered
        // with an error rather than left waiting.
        flush_pending();
        continue;
      }
      if (config_.reconnect.max_attempts == 0) {
        stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)});
        break;
      }
      co_await backoff(0);
      if (stopped_) break;
    }
    needs_establish_ = false;
    Status outcome = co_await establish();
    if (stopped_) break;
    if (outcome) {
      failures = 0;
      // Must be true before flush_pending, or dispatch would put the requests straight back into
      // pending_.
      connected_ = true;
      ever_connected_ = true;
      settle_waiters(outcome);
      flush_pending();
      continue;
    }
    if (!ever_connected_ && config_.fail_fast) {
      stop(std::move(outcome).error());
      break;
    }
    // Saturates at kUnlimited instead of wrapping. With max_attempts at 3, the first two failures
    // are followed by a backoff and the third stops the router; a success starts the count anew.
    if (failures < ReconnectPolicy::kUnlimited) ++failures;
    if (config_.reconnect.max_attempts != ReconnectPolicy::kUnlimited &&
        failures >= config_.reconnect.max_attempts) {
      stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)});
      break;
    }
    co_await backoff(failures);
  }
}

}  // namespace kesta::redis
