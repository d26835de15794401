/*
 * Keeps the last announced master and the listeners under one mutex, so that roles on different
 * threads can share them. The other members are set once by the constructor and need no lock here.
 */
#include "redis/sentinel/resolver.hpp"

#include <utility>

namespace kesta::redis {

SentinelResolver::SentinelResolver(Sentinel const& deployment,
                                   std::chrono::milliseconds connect_timeout)
    : sentinels_(std::make_shared<SentinelList>(deployment.nodes)),
      name_(deployment.master_name),
      role_(deployment.role),
      connect_timeout_(connect_timeout) {}

void SentinelResolver::announce(Node const& node, Time now) {
  // Since copies are called, a listener forgotten by another thread in the meantime may still be
  // told once.
  std::vector<Listener> told;
  {
    std::lock_guard lock(mutex_);
    announced_ = node;
    announced_at_ = now;
    told.reserve(listeners_.size());
    for (auto const& [id, listener] : listeners_) told.push_back(listener);
  }
  // Outside the lock: a listener may forget itself or listen anew.
  for (Listener const& listener : told) listener(node);
}

std::optional<Node> SentinelResolver::trusted_switch(Time now) const {
  std::lock_guard lock(mutex_);
  // With a trust of 3000 ms, a switch is still returned after 2999 ms but no longer after 3000 ms.
  if (!announced_ || now - announced_at_ >= kAnnouncementTrust) return std::nullopt;
  return announced_;
}

std::uint64_t SentinelResolver::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  std::uint64_t const id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SentinelResolver::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

}  // namespace kesta::redis
