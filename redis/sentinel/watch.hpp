// The link of the "sentinel" role: one connection to a sentinel subscribed
// to +switch-master, moving on to the next sentinel when that one fails,
// until the client stops. It never gives up: it is how the client hears of
// a switch.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/config.hpp"
#include "redis/io/link_driver.hpp"
#include "redis/unique_function.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

struct SwitchWatch {
  std::string master_name;
  std::chrono::milliseconds limit{0};  // for connecting and subscribing
  // The sentinels known now (the list grows as rounds learn more).
  UniqueFunction<std::vector<Node>()> sentinels;
  // Makes the watching connection.
  UniqueFunction<std::shared_ptr<Connection>(Node const&)> make;
  // A switch of this master to `node` was announced.
  UniqueFunction<void(Node const&)> switched;
  // Told of the watching connection made and lost (role "sentinel").
  ClientObserverPtr observer;
};

class SwitchWatcher final : public std::enable_shared_from_this<SwitchWatcher>, LinkRole {
 public:
  SwitchWatcher(Strand strand, SwitchWatch watch);

  // On the strand.
  void start() { link_.start(); }
  void close() { link_.close(); }

 private:
  asio::awaitable<Result<Target>> where() override;
  std::shared_ptr<Connection> make(Node const& node) override { return watch_.make(node); }
  asio::awaitable<Status> set_up(std::shared_ptr<Connection> const& connection) override;
  bool on_frames(Connection& from, std::vector<Value>& frames) override;
  void gave_up(Error) override {}
  std::shared_ptr<void> keep_alive() override { return shared_from_this(); }

  SwitchWatch watch_;
  std::size_t next_ = 0;
  LinkDriver link_;
};

}  // namespace kesta::redis
