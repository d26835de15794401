// A cluster client's observer of its own events: every event goes on to
// the observer the user gave, and a map that changed is also told to the
// client's subscriber side, whose shard channels follow their slots.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "redis/config.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

class TopologyTap final : public ClientObserver {
 public:
  explicit TopologyTap(ClientObserverPtr next) : next_(std::move(next)) {}

  // Any thread; `call` must not block.
  void on_topology(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    call_ = std::move(call);
  }

  void notify(ClientEvent event) noexcept override {
    if (event.type == ClientEvent::Type::Topology) {
      std::lock_guard lock(mutex_);
      if (call_) call_();
    }
    if (next_) next_->notify(std::move(event));
  }

 private:
  ClientObserverPtr next_;
  std::mutex mutex_;
  std::function<void()> call_;
};

// A cluster's configuration with the tap in front of its observer.
inline Config with_topology_tap(Config config) {
  if (std::holds_alternative<Clustered>(config.server))
    config.observer = std::make_shared<TopologyTap>(std::move(config.observer));
  return config;
}

}  // namespace kesta::redis
