// One connection to a sentinel subscribed to +switch-master, moving on to
// the next sentinel when that one fails, until the client stops.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/config.hpp"
#include "redis/unique_function.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

class Connection;

struct SwitchWatch {
  std::string master_name;
  std::chrono::milliseconds limit{0};  // for connecting and subscribing
  // The sentinels known now (the list grows as rounds learn more).
  UniqueFunction<std::vector<Node>()> sentinels;
  // Makes the watching connection; the client closes it when it stops.
  UniqueFunction<std::shared_ptr<Connection>(Node const&)> make;
  UniqueFunction<bool()> cancelled;
  // A switch of this master to `node` was announced.
  UniqueFunction<void(Node const&)> switched;
  // Told of the watching connection made and lost (role "sentinel").
  ClientObserverPtr observer;
};

asio::awaitable<void> watch_switches(SwitchWatch watch);

}  // namespace kesta::redis
