// A client's subscriber: its own link (never the connection carrying
// commands), opened with the client's handshake and options on the first
// subscription and closed with the last; reconnected under the client's
// policy, its setup subscribing again to every name held before it
// delivers more.
// All state lives on one strand; callers on any thread post to it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "redis/client.hpp"
#include "redis/config.hpp"
#include "redis/io/connection.hpp"
#include "redis/io/link_driver.hpp"
#include "redis/io/sentinel_access.hpp"
#include "redis/pubsub/registry.hpp"
#include "redis/pubsub/session.hpp"
#include "redis/pubsub/shard_fanout.hpp"
#include "redis/result.hpp"
#include "redis/sentinel/round.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

struct PubSubMessage {
  // Its subscriptions: nearly always one, which needs no allocation.
  SubscriptionId to = 0;
  std::vector<SubscriptionId> also;
  TopicKind kind = TopicKind::Channel;
  std::string channel;
  std::string pattern;  // of a pattern message
  std::string payload;
};

// Where messages go; called on the subscriber's strand.
class SubscriberSink {
 public:
  virtual ~SubscriberSink() = default;
  // The messages of one read, in order. False: hold off reading until
  // Subscriber::resume_reading().
  virtual bool deliver(std::vector<PubSubMessage>& messages) = 0;
  // A new connection holds every name again; what was published meanwhile
  // is lost.
  virtual void resubscribed() = 0;
  // Every subscription ended: with `why` when reconnection gave up, without
  // when the client quit.
  virtual void ended(std::optional<Error> why) = 0;
  // The server dropped a shard channel on its own (its slot moved). True:
  // the sink places it elsewhere, and this subscriber gives it up; false:
  // it is asked for again here.
  virtual bool dropped(Topic const&) { return false; }
  // The connection was lost, or a new one could not be opened.
  virtual void connection_lost() {}
  // A connection is open and about to hold every name again.
  virtual void connection_made() {}
};

class Subscriber final : public std::enable_shared_from_this<Subscriber>, LinkRole {
 public:
  // `sentinels`: behind sentinels, the client's resolver, shared with its
  // other roles; none: one of its own.
  Subscriber(asio::any_io_executor executor, Config const& config, Handshake handshake,
             ConnectionOptions options, std::optional<Error> refusal = std::nullopt,
             std::shared_ptr<SentinelResolver> sentinels = nullptr);

  // Any thread, all of them.
  void set_sink(std::shared_ptr<SubscriberSink> sink);
  // Completes once the server confirmed every name, or with its refusal,
  // after which `id` holds none of `topics`.
  void add(SubscriptionId id, Topics topics, StatusHandler done);
  // Empty `topics`: everything `id` holds.
  void remove(SubscriptionId id, Topics topics, StatusHandler done);
  void resume_reading();
  // A cluster's slot map, now and after each change: shard channels follow
  // their slots, channels and patterns go to one of its masters.
  // `want_map` asks for a fresh one.
  void watch_map(std::function<void()> want_map);
  void on_map(std::shared_ptr<SlotMap const> map);
  // The client quit: subscriptions end, the connection closes for good.
  void close();
  // Behind sentinels, once made: switches the client's resolver hears are
  // told to this subscriber too.
  void listen_for_switches();

 private:
  struct Change {
    SubscriptionId id = 0;
    bool add = true;
    Topics topics;
    StatusHandler done;
    unsigned outstanding = 0;
    std::optional<Error> error;
  };
  static constexpr std::uint64_t kInternal = 0;
  static constexpr std::uint64_t kResubscribe = ~std::uint64_t{0};

  // The link's role: where, setup, frames.
  asio::awaitable<Result<Target>> where() override;
  std::shared_ptr<Connection> make(Node const& node) override;
  bool round_heard() const override;
  asio::awaitable<Status> set_up(std::shared_ptr<Connection> const& connection) override;
  bool on_frames(Connection& from, std::vector<Value>& frames) override;
  void ping(Connection& connection) override;
  void attempt_failed() override;
  void left() override;
  void gave_up(Error why) override { give_up(std::move(why)); }
  void cancel() override;
  std::shared_ptr<void> keep_alive() override { return shared_from_this(); }

  void add_here(SubscriptionId id, Topics topics, StatusHandler done);
  void remove_here(SubscriptionId id, Topics topics, StatusHandler done);
  void on_dropped(Topic const& topic);
  void on_event(SessionEvent event, std::vector<PubSubMessage>& batch);
  void on_confirmed(SessionEvent const& event);
  void on_refused(SessionEvent const& event);
  void finish(std::uint64_t ticket);
  void send(SubscribeOp op, Topics const& topics, std::uint64_t ticket, unsigned* count);
  void connected();
  void give_up(std::optional<Error> why);
  void start();
  void stop_when_unused();
  bool wanted() const noexcept { return !registry_.empty() || !changes_.empty(); }
  // Behind sentinels (subscriber_sentinel.cpp): the node they name, and a
  // switch the client's resolver told of.
  asio::awaitable<Result<std::shared_ptr<Connection>>> open_through_sentinels();
  void switch_announced(Node const& node);

  Strand strand_;
  std::vector<Node> nodes_;
  Handshake handshake_;
  ConnectionOptions options_;
  std::chrono::milliseconds connect_timeout_;
  std::optional<Error> refusal_;  // a configuration no connection can serve
  bool clustered_;
  std::shared_ptr<SubscriberSink> sink_;
  std::unique_ptr<ShardFanout> shards_;  // a cluster's shard channels
  Registry registry_;
  Session session_;
  std::map<std::uint64_t, Change> changes_;
  std::uint64_t next_ticket_ = 1;
  unsigned resubscribing_ = 0;  // resubscribe commands not yet confirmed
  bool reconnected_ = false;
  bool live_ = false;  // the link's connection subscribed again and serving
  bool paused_ = false;
  bool closed_ = false;
  std::size_t next_node_ = 0;
  unsigned failed_in_turn_ = 0;  // attempts failed since the last connection
  // Behind sentinels: the client's resolver and this role's rounds of
  // asking it, how to reach the sentinels, the lookup's connections (closed
  // at once when the client quits).
  std::shared_ptr<SentinelResolver> sentinel_resolver_;
  std::unique_ptr<SentinelRound> sentinel_;
  std::uint64_t switch_listener_ = 0;
  SentinelAccess sentinel_access_;
  std::vector<std::shared_ptr<Connection>> sentinel_opening_;
  LinkDriver link_;
};

std::shared_ptr<Subscriber> make_subscriber(asio::any_io_executor executor, Config const& config,
                                            Handshake handshake, ConnectionOptions options,
                                            std::optional<Error> refusal = std::nullopt,
                                            std::shared_ptr<SentinelResolver> sentinels = nullptr);

}  // namespace kesta::redis
