// The subscriber behind sentinels: each connection goes to the node they
// name (the master, or a replica for role 'replica'), and an announced
// switch closes one that should be elsewhere; the next connection holds
// every name again.
#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/pubsub/subscriber.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/switch_rule.hpp"

namespace kesta::redis {

namespace {

// A lookup naming another node than a switch announced moments ago is
// asked again this much later.
constexpr std::chrono::milliseconds kAskAgain{50};

}  // namespace

void Subscriber::listen_for_switches() {
  if (!sentinel_resolver_) return;
  std::weak_ptr<Subscriber> weak = weak_from_this();
  switch_listener_ = sentinel_resolver_->listen([weak](Node const& node) {
    if (auto self = weak.lock()) self->switch_announced(node);
  });
}

void Subscriber::switch_announced(Node const& node) {
  asio::post(strand_, [self = shared_from_this(), node]() {
    if (!self->sentinel_ || self->closed_) return;
    std::shared_ptr<Connection> const& serving = self->link_.connection();
    if (serving && !serving->closed() &&
        leaves_on_switch(self->sentinel_->role(), serving->address(), node))
      self->link_.drop();
  });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Subscriber::open_through_sentinels() {
  auto self = shared_from_this();
  if (refusal_) co_return *refusal_;
  if (sentinel_access_.tls_error) co_return *sentinel_access_.tls_error;
  asio::steady_timer pause(strand_);
  for (;;) {
    SentinelLookup lookup;
    lookup.limit = connect_timeout_;
    lookup.make_sentinel = [this](Node const& node) {
      auto connection = std::make_shared<Connection>(strand_, node, sentinel_access_.handshake,
                                                     sentinel_access_.options);
      sentinel_opening_.push_back(connection);
      return connection;
    };
    lookup.make_node = [this](Node const& node) {
      auto connection = std::make_shared<Connection>(strand_, node, handshake_, options_);
      sentinel_opening_.push_back(connection);
      return connection;
    };
    lookup.cancelled = [this]() { return closed_ || !wanted(); };
    Result<std::shared_ptr<Connection>> found = co_await find_through_sentinels(*sentinel_, lookup);
    sentinel_opening_.clear();
    if (!found) co_return std::move(found).error();
    std::shared_ptr<Connection> connection = found.value();
    std::optional<Node> const recent =
        sentinel_resolver_->trusted_switch(SentinelResolver::Clock::now());
    if (!recent || !leaves_on_switch(sentinel_->role(), connection->address(), *recent)) {
      if (closed_) connection->close();
      co_return connection;
    }
    // A sentinel that has not heard of the switch yet.
    connection->close();
    pause.expires_after(kAskAgain);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || !wanted()) co_return Error{ErrorKind::Canceled, "Connection closed."};
  }
}

}  // namespace kesta::redis
