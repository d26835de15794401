// The router's side of the blocking connections: which node's pool takes a
// blocking call, and the unblocking that comes before QUIT.
#include <memory>
#include <string>

#include "redis/io/router_driver.hpp"

namespace kesta::redis {

namespace {

// How long quit waits for the unblocked calls' own replies before cutting
// them off.
constexpr std::chrono::milliseconds kUnblockLimit{2000};
constexpr std::chrono::milliseconds kUnblockRetry{5};

Error router_gone() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

}  // namespace

void Router::submit_blocking(RequestPtr request) {
  if (core_.stopped()) {
    request->finish(core_.stop_error() ? *core_.stop_error() : router_gone());
    return;
  }
  Node const* node = nullptr;
  if (auto const* one = std::get_if<Centralized>(&config_.server)) {
    node = &one->node;
  } else if (sentinel_) {
    // The master the sentinels named for the command connection.
    Connection* const serving_master = serving(core_.node_id(Node{}));
    if (serving_master == nullptr || serving_master->closed())
      return park_blocking(std::move(request), std::nullopt);
    node = &serving_master->node();
  } else {
    SlotMap const& map = core_.slots();
    if (request->slot) {
      node = map.owner(*request->slot);
    } else if (!map.masters().empty()) {
      node = &map.masters().front();
    }
  }
  if (node == nullptr) {
    std::string const where = sentinel_       ? std::string("the master")
                              : request->slot ? "slot " + std::to_string(*request->slot)
                                              : std::string("keyless commands");
    request->finish(Error{ErrorKind::Cluster, "No connection serves " + where + "."});
    return;
  }
  blocking_->submit(*node, std::move(request));
}

void Router::unblock_then(UniqueFunction<void()> next) {
  if (core_.stopped()) {
    next();
    return;
  }
  // Taken before the pool stops: the calls whose command is written.
  auto const until = RouterCore::Clock::now() + kUnblockLimit;
  for (BlockingPool::Blocked const& call : blocking_->blocked()) unblock(call, until);
  perform();
  blocking_->stop(router_gone(), kUnblockLimit, std::move(next));
}

// From the command connection of the call's node. The reply says only
// whether the call was blocked; its own reply follows on its connection
// (BLPOP: null, as when its timeout runs out). A call written but not yet
// blocked on the server is asked again a moment later.
void Router::unblock(BlockingPool::Blocked call, RouterCore::Time until) {
  auto request = std::make_shared<Request>();
  Command("CLIENT").arg("UNBLOCK").arg(call.client_id).encode_to(request->commands);
  if (core_.topology().routes_by_slot()) request->route.target = node_address(call.node);
  request->done = [self = shared_from_this(), call, until](Result<std::vector<Value>> outcome) {
    bool const missed = outcome && !outcome.value().empty() &&
                        outcome.value().front().type == Type::Integer &&
                        outcome.value().front().integer == 0;
    if (!missed || RouterCore::Clock::now() >= until ||
        !self->blocking_->still_blocked(call.client_id))
      return;
    auto pause = std::make_shared<asio::steady_timer>(self->strand_, kUnblockRetry);
    pause->async_wait([self, pause, call, until](std::error_code ec) {
      if (ec || self->core_.stopped()) return;
      self->unblock(call, until);
      self->perform();
    });
  };
  core_.submit(std::move(request), RouterCore::Clock::now());
}

}  // namespace kesta::redis
