// A cluster client's shard channels: each subscribed at the master of its
// slot, through one subscriber per such master, and moved to the new owner
// when the slot map names it (a slot moved, a replica promoted). The
// decisions are ShardPlacement's; this carries them out. Lives on the
// owning subscriber's strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "redis/client.hpp"
#include "redis/config.hpp"
#include "redis/io/connection.hpp"
#include "redis/pubsub/shard_placement.hpp"
#include "redis/pubsub/topic.hpp"
#include "redis/wire/reconnect.hpp"

namespace kesta::redis {

class Subscriber;
class SubscriberSink;

class ShardFanout {
 public:
  // `strand`: the owner's, where every call and completion runs.
  ShardFanout(asio::any_io_executor executor, Strand strand, Config config, Handshake handshake,
              ConnectionOptions options);
  ~ShardFanout();
  ShardFanout(ShardFanout const&) = delete;
  ShardFanout& operator=(ShardFanout const&) = delete;

  void set_sink(std::shared_ptr<SubscriberSink> sink) { sink_ = std::move(sink); }
  // Asks the router for a fresh slot map.
  void set_want_map(std::function<void()> want_map) { want_map_ = std::move(want_map); }
  void add(SubscriptionId id, Topics topics, StatusHandler done);
  void remove(SubscriptionId id, Topics topics, StatusHandler done);
  Topics held_by(SubscriptionId id) const;
  void on_map(std::shared_ptr<SlotMap const> map);
  void resume_reading();
  void close();
  bool empty() const noexcept { return holders_.empty() && waiting_.empty(); }

  // From a node's subscriber, on this strand.
  void dropped(std::string const& address, std::string const& channel);
  void node_ended(std::string const& address);
  void node_lost(std::string const& address);
  void node_served(std::string const& address);

 private:
  struct Waiting {
    SubscriptionId id;
    Topics topics;
    StatusHandler done;
  };
  std::shared_ptr<Subscriber> node(Node const& master);
  void apply_plan();
  void move(std::string const& channel, std::optional<std::string> const& from, Node const& to);
  void want_map();
  void retry_later();
  // While a held channel is placed nowhere, or at a node whose connection
  // is lost, or waits for a map that names its slot: the map is asked for
  // again every kAskSpacing (the router spaces refreshes alike), so that a
  // promotion is seen without other traffic.
  bool needs_map() const;
  void keep_asking();

  static constexpr std::chrono::milliseconds kRetryFirst{50};
  static constexpr std::chrono::milliseconds kRetryMax{1000};
  static constexpr std::chrono::milliseconds kAskSpacing{100};

  asio::any_io_executor executor_;
  Config config_;
  Handshake handshake_;
  ConnectionOptions options_;
  Strand strand_;
  std::function<void()> want_map_;
  std::shared_ptr<SubscriberSink> sink_;
  std::shared_ptr<SlotMap const> map_;
  ShardPlacement placement_;
  std::map<std::string, std::vector<SubscriptionId>, std::less<>> holders_;
  std::map<std::string, std::shared_ptr<Subscriber>> nodes_;  // by address
  std::vector<Waiting> waiting_;
  asio::steady_timer retry_;
  bool retry_armed_ = false;
  asio::steady_timer ask_;
  bool ask_armed_ = false;
  std::set<std::string, std::less<>> lost_;  // nodes whose subscriber is reconnecting
  Backoff retry_backoff_;                    // a refused move: 50 ms growing to 1 s
  unsigned failures_ = 0;
  // Lets completions posted to the strand find this fanout, or nothing
  // once it is gone.
  std::shared_ptr<ShardFanout*> alive_;
  bool closed_ = false;
};

}  // namespace kesta::redis
