/*
 * Turns the decisions of leases_ into connections and writes. An event such as a submit, an answer
 * or a lost connection goes to leases_ first, and perform() then carries out the queued actions.
 * One coroutine, open(), sets a connection up and hands it to another, serve(), for the rest of
 * its life; its entry in members_ links it to its lease id. Calls left on a dropped connection
 * pass through settle_lost(), which sends them again or finishes them. check_drained() runs the
 * callbacks of stop() once no lease is left.
 */
#include "redis/blocking/pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "redis/cluster/redirect.hpp"
#include "redis/command.hpp"

namespace kesta::redis {

namespace {

BlockingLeases::Time now() { return BlockingLeases::Clock::now(); }

ClientEvent blocking_event(ClientEvent::Type type, Node const& node) {
  ClientEvent event;
  event.type = type;
  event.address = node_address(node);
  event.role = ConnectionRole::Blocking;
  return event;
}

}  // namespace

BlockingPool::BlockingPool(Strand strand, Settings settings)
    : strand_(strand),
      settings_(std::move(settings)),
      leases_(settings_.per_node, settings_.idle_limit),
      timer_(strand),
      stop_timer_(strand) {}

void BlockingPool::submit(Node const& node, RequestPtr request) {
  leases_.submit(node, std::move(request), now());
  perform();
}

std::vector<BlockingPool::Blocked> BlockingPool::blocked() const {
  std::vector<Blocked> out;
  for (auto const& [id, member] : members_) {
    if (member.busy && member.client_id) out.push_back({member.node, *member.client_id});
  }
  return out;
}

bool BlockingPool::still_blocked(std::int64_t client_id) const {
  for (auto const& [id, member] : members_) {
    if (member.busy && member.client_id == client_id) return true;
  }
  return false;
}

// Each call adds its callback, but the first alone starts the limit; a later one does not extend
// it. With no lease open, the callback runs before stop() returns.
void BlockingPool::stop(Error const& why, std::chrono::milliseconds limit,
                        UniqueFunction<void()> drained) {
  drained_.push_back(std::move(drained));
  leases_.stop(why);
  perform();
  if (!stopping_) {
    stopping_ = true;
    stop_timer_.expires_after(limit);
    stop_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      // close() does not run the callbacks itself: the coroutines of the closed connections end,
      // and those call check_drained().
      if (!ec) self->close();
    });
  }
  check_drained();
}

void BlockingPool::close() {
  if (!leases_.stopped())
    leases_.stop(Error{ErrorKind::Unknown, std::string(details::kRouterGone)});
  perform();
  closed_ = true;
  // Entries stay in members_ here. The open() or serve() still running on each one erases it and
  // tells leases_.
  for (auto& [id, member] : members_) {
    if (member.connection) member.connection->close();
  }
  timer_.cancel();
}

void BlockingPool::set_reroute(UniqueFunction<void(RequestPtr, Node const&)> reroute) {
  reroute_ = std::move(reroute);
}

void BlockingPool::close_except(std::string const& address) {
  for (auto& [id, member] : members_) {
    if (member.connection && member.connection->address() != address) member.connection->close();
  }
}

void BlockingPool::close_at(std::string const& address) {
  for (auto& [id, member] : members_) {
    if (member.connection && member.connection->address() == address) member.connection->close();
  }
}

void BlockingPool::check_drained() {
  if (drained_.empty() || leases_.open_count() > 0) return;
  stop_timer_.cancel();
  // Moved out first, so that a callback calling stop() again adds to an empty list and not to the
  // one being walked.
  std::vector<UniqueFunction<void()>> drained = std::move(drained_);
  drained_.clear();
  for (auto& next : drained) next();
}

void BlockingPool::perform() {
  auto& actions = leases_.actions();
  while (!actions.empty()) {
    std::vector<BlockingLeases::Action> batch;
    // Swapped out before the walk, so that actions added meanwhile cannot upset the iteration; the
    // next round takes them.
    batch.swap(actions);
    for (auto& action : batch) {
      using Kind = BlockingLeases::Action::Kind;
      switch (action.kind) {
        case Kind::Open:
          asio::co_spawn(strand_, open(action.id, std::move(action.node)), asio::detached);
          break;
        case Kind::Send: {
          auto found = members_.find(action.id);
          if (found == members_.end() || !found->second.connection) {
            action.request->finish(Error{ErrorKind::Io, "Connection closed."});
            break;
          }
          // blocked() and still_blocked() go by this flag, which answered() clears.
          found->second.busy = true;
          found->second.connection->submit(std::move(action.request));
          break;
        }
        case Kind::Close: {
          auto found = members_.find(action.id);
          if (found == members_.end()) break;
          // An idle close is no disconnect: nothing is owed on it.
          std::shared_ptr<Connection> connection = std::move(found->second.connection);
          // Erased before the close, so that serve() finds no entry when its loop ends and reports
          // neither a lost lease nor a Disconnect.
          members_.erase(found);
          if (connection) connection->close();
          break;
        }
        case Kind::Fail:
          action.request->finish(std::move(action.error));
          break;
      }
    }
  }
  arm_timer();
}

void BlockingPool::arm_timer() {
  if (closed_) return;
  BlockingLeases::Time const wake = leases_.next_wake();
  // A later wake leaves the timer alone. Armed for second 30 with the next wake now at 40, it
  // still fires at 30, and the perform() that follows arms it for 40.
  if (wake >= armed_) return;
  armed_ = wake;
  timer_.expires_at(wake);
  timer_.async_wait([self = shared_from_this(), wake](std::error_code ec) {
    // A new expires_at() cancels the earlier wait, but a completion already queued still arrives
    // without an error; comparing the times drops it.
    if (ec || self->armed_ != wake) return;
    // Reset before perform(), or arm_timer() would take the next, later wake for one already
    // covered and never arm again.
    self->armed_ = BlockingLeases::Time::max();
    self->leases_.timer(now());
    self->perform();
  });
}

asio::awaitable<void> BlockingPool::open(LeaseId id, Node node) {
  auto self = shared_from_this();
  auto connection =
      std::make_shared<Connection>(strand_, node, settings_.handshake, settings_.options);
  // Entered before the first co_await, so that close(), close_except() and close_at() can reach a
  // connection that is still opening.
  Member& member = members_[id];
  member.connection = connection;
  member.node = node;
  // The pool may have closed before this coroutine ran, when close() could not see this
  // connection.
  if (closed_) connection->close();
  Status opened = settings_.tls_error ? Status(*settings_.tls_error) : Status(Done{});
  if (opened) opened = co_await connection->open(settings_.connect_timeout);
  // Its server-side id, which CLIENT UNBLOCK names at quit.
  std::optional<std::int64_t> client_id;
  if (opened) {
    auto ask = std::make_shared<Request>();
    Command("CLIENT").arg("ID").encode_to(ask->commands);
    auto answer = co_await connection->round_trip(ask);
    // A failed round trip fails the opening. Any reply but an integer just leaves client_id empty:
    // the connection serves calls, but blocked() leaves it out.
    if (!answer) {
      opened = std::move(answer).error();
    } else if (!answer.value().empty() && answer.value().front().type == Type::Integer) {
      client_id = answer.value().front().integer;
    }
  }
  // Looked up afresh, since members_ may have changed during the awaits.
  auto found = members_.find(id);
  if (!opened || found == members_.end()) {
    if (found != members_.end()) members_.erase(found);
    connection->close();
    leases_.open_failed(id, opened ? Error{ErrorKind::Io, "Connection closed."} : opened.error(),
                        now());
    perform();
    check_drained();
    co_return;
  }
  found->second.client_id = client_id;
  // Set before serve() is spawned, which reads it from the member.
  found->second.listener = std::make_shared<Listener>(*this, id);
  report(settings_.observer, [&] { return blocking_event(ClientEvent::Type::Connect, node); });
  asio::co_spawn(strand_, serve(id, connection), asio::detached);
  // Reported once the member is complete, because perform() may at once write the call this lease
  // was opened for.
  leases_.opened(id, now());
  perform();
  check_drained();
}

asio::awaitable<void> BlockingPool::serve(LeaseId id, std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  // Held here too: an idle close erases the member while this loop ends.
  std::shared_ptr<Listener> listener = members_.at(id).listener;
  Error why = co_await connection->serve(*listener);
  auto found = members_.find(id);
  Node const node = connection->node();
  if (found != members_.end()) {
    members_.erase(found);
    leases_.lost(id, now());
    // Not when the client closes: its stop is the last event.
    if (!closed_) {
      report(settings_.observer, [&] {
        ClientEvent event = blocking_event(ClientEvent::Type::Disconnect, node);
        event.error = std::move(why);
        return event;
      });
    }
  }
  // Comes after leases_.lost(), so that a call submitted again to the same node does not find the
  // dead lease still counted.
  settle_lost(connection->take_unanswered(), node);
  perform();
  check_drained();
}

// At most once: a call written on a connection that dropped may have run
// (a pop may have happened) unless it only reads. Behind sentinels a read
// goes to the next node however often it was lost: a failover kills the
// clients of every replica it reconfigures, one after the other, and the
// parked call's deadline bounds the wait.
void BlockingPool::settle_lost(Multiplexer::Unanswered unanswered, Node const& node) {
  for (RequestPtr& request : unanswered.written) {
    if (!request->open()) continue;
    // Without a reroute and with max_attempts at 3, a read with attempts at 2 is sent again and
    // one at 3 ends as outcome unknown.
    if (request->read_only && !leases_.stopped() &&
        (reroute_ || request->attempts < settings_.max_attempts)) {
      send_again(std::move(request), node);
    } else {
      request->finish(outcome_unknown());
    }
  }
  // These were never written, so even a write can be sent again, and attempts set no bound.
  for (RequestPtr& request : unanswered.waiting) {
    if (request->open()) send_again(std::move(request), node);
  }
}

void BlockingPool::send_again(RequestPtr request, Node const& node) {
  // After a stop the call goes to leases_ instead, which fails it with the reason of the stop.
  if (reroute_ && !leases_.stopped())
    reroute_(std::move(request), node);
  else
    leases_.submit(node, std::move(request), now());
}

// Moves `request` away only when it returns true; on false the caller still holds it, replies
// included, and must finish it. The new submit waits for the caller's perform().
bool BlockingPool::follow_redirect(Node const& from, RequestPtr& request) {
  if (request->replies.size() != 1 || !request->replies[0].is_error()) return false;
  auto redirect = parse_redirect(request->replies[0].bytes);
  // With max_redirections at 5, a call that has followed five keeps its next redirect as its error
  // reply.
  if (!redirect || request->route.redirections >= settings_.max_redirections || leases_.stopped())
    return false;
  ++request->route.redirections;
  // The server refused to run it: this write does not count.
  if (request->attempts > 0) --request->attempts;
  request->replies.clear();
  request->asking = redirect->kind == Redirect::Kind::Ask;
  // An empty host is the host of the node that answered.
  Node node{
      redirect->host.empty() ? from.host : std::make_shared<const std::string>(redirect->host),
      redirect->port};
  leases_.submit(node, std::move(request), now());
  return true;
}

void BlockingPool::Listener::on_answered(Connection&, RequestPtr request) {
  pool.answered(id, std::move(request));
}

void BlockingPool::answered(LeaseId id, RequestPtr request) {
  auto found = members_.find(id);
  std::optional<Node> from;
  if (found != members_.end()) {
    found->second.busy = false;
    from = found->second.node;
  }
  // Must come before follow_redirect(), which accepts exactly one reply, while an asked call has
  // two: that of ASKING and its own.
  if (request->asking && !request->replies.empty()) {
    // The ASKING reply; the redirection is good for this attempt only.
    request->replies.erase(request->replies.begin());
    request->asking = false;
  }
  if (!from || !follow_redirect(*from, request)) request->finish(std::move(request->replies));
  leases_.answered(id, now());
  perform();
  check_drained();
}

}  // namespace kesta::redis
