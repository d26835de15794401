// The router's part for deployments behind sentinels: the sentinels name
// the node on every connect, and a switch they announce closes the
// connection to the old master so that the next connect finds the new one.
#include <algorithm>
#include <asio/dispatch.hpp>

#include "redis/io/router_driver.hpp"
#include "redis/io/sentinel_access.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/switch_rule.hpp"
#include "redis/sentinel/watch.hpp"

namespace kesta::redis {

// Must run before the other methods here, which use sentinel_ and sentinel_resolver_ without a
// null check. std::get throws std::bad_variant_access when the config holds another kind of
// server. The resolver is made first because the round is built on it.
void Router::setup_sentinel() {
  Sentinel const& deployment = std::get<Sentinel>(config_.server);
  sentinel_resolver_ = std::make_shared<SentinelResolver>(deployment, config_.connect_timeout);
  sentinel_ = std::make_unique<SentinelRound>(*sentinel_resolver_, random_seed());
  SentinelAccess access = sentinel_access(deployment, config_.keep_alive);
  sentinel_handshake_ = std::move(access.handshake);
  sentinel_options_ = std::move(access.options);
  sentinel_tls_error_ = std::move(access.tls_error);
}

asio::awaitable<void> Router::connect_through_sentinels(NodeId id) {
  auto self = shared_from_this();
  Result<std::shared_ptr<Connection>> found = Error{};
  // Stays false on a TLS error, since no sentinel was asked then; open_failed() gets it along with
  // the error.
  bool heard = false;
  // TLS settings that could not be made fail every round alike.
  if (tls_error_ || sentinel_tls_error_) {
    found = tls_error_ ? *tls_error_ : *sentinel_tls_error_;
  } else {
    // Shared, because both factories below carry their own copy of the pointer and must append to
    // the one list that the cleanup reads.
    auto made = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    SentinelLookup lookup;
    lookup.limit = config_.connect_timeout;
    lookup.make_sentinel = [this, made](Node const& node) {
      auto connection =
          std::make_shared<Connection>(strand_, node, sentinel_handshake_, sentinel_options_);
      // Listed in opening_ only while the lookup runs: the erase after it takes out each
      // connection in `made`, whether or not a node was found.
      opening_.push_back(connection);
      made->push_back(connection);
      return connection;
    };
    lookup.make_node = [this, made](Node const& node) {
      made->push_back(make_connection(node));
      return made->back();
    };
    lookup.cancelled = [this]() { return core_.stopped(); };
    found = co_await find_through_sentinels(*sentinel_, lookup);
    heard = sentinel_->round_heard();
    for (auto const& connection : *made) std::erase(opening_, connection);
  }
  // The router may have been stopped while the lookup was suspended. A connection found by then
  // has not been adopted, so it is closed here, and core_ is told neither of success nor of
  // failure.
  if (core_.stopped()) {
    if (found) found.value()->close();
    co_return;
  }
  if (!found) {
    core_.open_failed(id, std::move(found).error(), RouterCore::Clock::now(), heard);
  } else {
    core_.named_by_sentinels(id, found.value()->node());
    adopt(id, std::move(found).value());
    core_.opened(id, RouterCore::Clock::now());
    release_parked_blocking();
  }
  perform();
}

void Router::watch_sentinels() {
  // The watcher holds the router until it closes with everything else.
  auto self = shared_from_this();
  SwitchWatch watch;
  watch.master_name = sentinel_->master_name();
  watch.limit = config_.connect_timeout;
  watch.sentinels = [self]() { return self->sentinel_->sentinels(); };
  watch.make = [self](Node const& node) {
    return std::make_shared<Connection>(self->strand_, node, self->sentinel_handshake_,
                                        self->sentinel_options_);
  };
  // Told to every role through the client's resolver, this one included.
  watch.switched = [resolver = sentinel_resolver_](Node const& node) {
    resolver->announce(node, SentinelResolver::Clock::now());
  };
  watch.observer = config_.observer;
  // The router owns blocking_ and shares the resolver, and both keep a callback made here. A
  // strong pointer in those callbacks would be a cycle that keeps the router alive; the weak one
  // is locked at each call instead.
  std::weak_ptr<Router> weak = weak_from_this();
  switch_listener_ = sentinel_resolver_->listen([weak](Node const& node) {
    if (auto router = weak.lock())
      asio::dispatch(router->strand_, [router, node] { router->switch_announced(node); });
  });
  blocking_->set_reroute([weak](RequestPtr request, Node const& from) {
    if (auto router = weak.lock()) {
      router->park_blocking(std::move(request), node_address(from));
    } else {
      request->finish(Error{ErrorKind::Unknown, std::string(details::kRouterGone)});
    }
  });
  watching_ = std::make_shared<SwitchWatcher>(strand_, std::move(watch));
  watching_->start();
}

// After a switch from A to B, a client in the master role closes its blocking connections except
// those at B, while one in another role closes just those at B. The serving connection is judged
// apart, by leaves_on_switch().
void Router::switch_announced(Node const& node) {
  report(config_.observer, [] {
    ClientEvent event;
    event.type = ClientEvent::Type::Topology;
    event.masters = 1;
    return event;
  });
  // Blocking connections leave a demoted master, or a replica promoted.
  if (sentinel_->role() == SentinelRole::Master)
    blocking_->close_except(node_address(node));
  else
    blocking_->close_at(node_address(node));
  Connection* const serving_now = serving(0);
  if (serving_now == nullptr) return;  // between connections: the next one asks anyway
  if (leaves_on_switch(sentinel_->role(), serving_now->address(), node)) serving_now->close();
}

std::optional<std::string> Router::serving_master_address() {
  Connection* const now = serving(core_.node_id(Node{}));
  if (now == nullptr || now->closed()) return std::nullopt;
  return now->address();
}

void Router::park_blocking(RequestPtr request, std::optional<std::string> lost_from) {
  if (core_.stopped() || ParkedCalls::goes_now(serving_master_address(), lost_from)) {
    submit_blocking(std::move(request));
    return;
  }
  std::chrono::milliseconds const limit = ParkedCalls::limit(config_.command_timeout);
  // Read before park(), which adds to the list. check_parked_blocking() sets the timer anew and so
  // cancels a pending wait; calling it for every parked request would keep pushing the tick back.
  bool const ticking = !parked_blocking_.empty();
  parked_blocking_.park(std::move(request), std::move(lost_from), RouterCore::Clock::now(), limit);
  if (!parked_timer_) parked_timer_ = std::make_shared<asio::steady_timer>(strand_);
  if (!ticking) check_parked_blocking();
}

// Every tick while calls are parked: those past their grace go to a master
// that serves, those past their deadline fail.
void Router::check_parked_blocking() {
  parked_timer_->expires_after(ParkedCalls::kTick);
  parked_timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    // Set when release_parked_blocking() cancelled the wait and took the calls itself, or when the
    // timer was set anew.
    if (ec) return;
    // A stopped router counts as served, so due() treats its calls as it would with a master
    // there, and those it returns in `send` go through submit_blocking().
    bool const served = self->core_.stopped() || self->serving_master_address().has_value();
    ParkedCalls::Due due = self->parked_blocking_.due(RouterCore::Clock::now(), served);
    for (RequestPtr& request : due.expired) request->finish(self->unserved_blocking());
    for (RequestPtr& request : due.send) self->submit_blocking(std::move(request));
    // The chain of waits ends once no call is left; park_blocking() starts it again with the next
    // one.
    if (!self->parked_blocking_.empty()) self->check_parked_blocking();
  });
}

Error Router::unserved_blocking() const {
  return ParkedCalls::unserved(sentinel_->role() == SentinelRole::Master, config_.command_timeout);
}

void Router::release_parked_blocking() {
  if (parked_timer_) parked_timer_->cancel();
  for (RequestPtr& request : parked_blocking_.take_all()) submit_blocking(std::move(request));
}

}  // namespace kesta::redis
