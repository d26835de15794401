// The router's side of the blocking connections: which node's pool takes a
// blocking call, and the unblocking that comes before QUIT.
#include <memory>
#include <string>

#include "redis/connection/router.hpp"

namespace kesta::redis {

namespace {

// How long quit waits for the unblocked calls' own replies before cutting
// them off.
constexpr std::chrono::milliseconds kUnblockLimit{2000};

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
  } else {
    SlotMap const& map = core_.slots();
    if (request->slot) {
      node = map.owner(*request->slot);
    } else if (!map.masters().empty()) {
      node = &map.masters().front();
    }
  }
  if (node == nullptr) {
    std::string const where = request->slot ? "slot " + std::to_string(*request->slot)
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
  std::vector<BlockingPool::Blocked> const blocked = blocking_->blocked();
  auto const now = RouterCore::Clock::now();
  for (BlockingPool::Blocked const& call : blocked) {
    // From the command connection of the same node; the reply says only
    // whether the call was still blocked, and the call's own reply follows
    // on its connection (BLPOP: null, as when its timeout runs out).
    auto unblock = std::make_shared<Request>();
    Command("CLIENT").arg("UNBLOCK").arg(call.client_id).encode_to(unblock->commands);
    unblock->retryable = false;
    if (clustered_) unblock->target = node_address(call.node);
    unblock->done = [](Result<std::vector<Value>>) {};
    core_.submit(std::move(unblock), now);
  }
  perform();
  blocking_->stop(router_gone(), kUnblockLimit, std::move(next));
}

}  // namespace kesta::redis
