// The router's part for deployments behind sentinels: the sentinels name
// the node on every connect, and a switch they announce closes the
// connection to the old master so that the next connect finds the new one.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "redis/connection/router.hpp"
#include "redis/sentinel/access.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/watch.hpp"

namespace kesta::redis {

// Must run only when config_.server holds a Sentinel, since std::get throws otherwise. The
// handshake, options and TLS error made here belong to connections to the sentinels themselves and
// stay apart from those of the data node.
void Router::setup_sentinel() {
  Sentinel const& deployment = std::get<Sentinel>(config_.server);
  sentinel_ =
      std::make_unique<SentinelResolver>(deployment, config_.connect_timeout, random_seed());
  SentinelAccess access = sentinel_access(deployment, config_.keep_alive);
  sentinel_handshake_ = std::move(access.handshake);
  sentinel_options_ = std::move(access.options);
  sentinel_tls_error_ = std::move(access.tls_error);
}

// One connect round for `id`. Unless the router stops meanwhile, the core hears exactly one
// outcome, open_failed or opened, and perform() runs after either. `self` keeps the router alive
// across the lookup, because the callbacks hold a plain `this`.
asio::awaitable<void> Router::connect_through_sentinels(NodeId id) {
  auto self = shared_from_this();
  Result<std::shared_ptr<Connection>> found = Error{};
  // TLS settings that could not be made fail every round alike.
  if (tls_error_ || sentinel_tls_error_) {
    found = tls_error_ ? *tls_error_ : *sentinel_tls_error_;
  } else {
    // Lists each connection this round makes, so that all of them, the found one included, leave
    // opening_ once the lookup ends.
    auto made = std::make_shared<std::vector<std::shared_ptr<Connection>>>();
    SentinelLookup lookup;
    lookup.limit = config_.connect_timeout;
    lookup.make_sentinel = [this, made](Node const& node) {
      auto connection =
          std::make_shared<Connection>(strand_, node, sentinel_handshake_, sentinel_options_);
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
    for (auto const& connection : *made) std::erase(opening_, connection);
  }
  // stop() may have run while the lookup was suspended. The found connection has left opening_ by
  // now and is not adopted yet, so it has to be closed here.
  if (core_.stopped()) {
    if (found) found.value()->close();
    co_return;
  }
  if (!found) {
    core_.open_failed(id, std::move(found).error(), RouterCore::Clock::now());
  } else {
    core_.named_by_sentinels(id, found.value()->node());
    adopt(id, std::move(found).value());
    core_.opened(id, RouterCore::Clock::now());
  }
  perform();
}

// Starts the watch and returns at once. The callbacks use a plain `this`; the `self` in the
// spawned function is what keeps the router alive until the watch ends.
void Router::watch_sentinels() {
  SwitchWatch watch;
  watch.master_name = sentinel_->master_name();
  watch.limit = config_.connect_timeout;
  watch.sentinels = [this]() { return sentinel_->sentinels(); };
  watch.make = [this](Node const& node) {
    watching_ = std::make_shared<Connection>(strand_, node, sentinel_handshake_, sentinel_options_);
    // A connection made after the router closed is closed before it is handed back, so the watch
    // cannot go on with it.
    if (closed_) watching_->close();
    return watching_;
  };
  watch.cancelled = [this]() { return core_.stopped(); };
  watch.switched = [this](Node const& node) { switch_announced(node); };
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), watch = std::move(watch)]() mutable {
        return watch_switches(std::move(watch));
      },
      asio::detached);
}

// Tells the subscriber first, under its mutex, and lets go of the lock before touching the
// router's own connection. That one is only closed here, not replaced.
void Router::switch_announced(Node const& node) {
  {
    std::lock_guard lock(subscriber_mutex_);
    if (subscriber_) subscriber_->switch_announced(node);
  }
  Connection* const serving_now = serving(0);
  if (serving_now == nullptr) return;  // between connections: the next one asks anyway
  if (leaves_on_switch(sentinel_->role(), serving_now->address(), node)) serving_now->close();
}

}  // namespace kesta::redis
