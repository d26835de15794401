#include "redis/pubsub/subscriber.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "redis/command.hpp"
#include "redis/random_seed.hpp"

namespace kesta::redis {

namespace {

Error quit_error() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

std::vector<Node> nodes_of(ServerAddress const& server) {
  if (auto const* one = std::get_if<Centralized>(&server)) return {one->node};
  if (auto const* cluster = std::get_if<Clustered>(&server)) return cluster->nodes;
  return {};
}

// One command per kind; shard channels one per slot, as a cluster refuses
// several slots in one.
std::vector<SentCommand> group(SubscribeOp op, Topics const& topics, std::uint64_t ticket) {
  std::vector<SentCommand> commands;
  std::map<std::uint16_t, std::size_t> by_slot;
  std::array<std::optional<std::size_t>, kTopicKinds> by_kind{};
  for (Topic const& topic : topics) {
    std::optional<std::size_t>* at = &by_kind[static_cast<std::size_t>(topic.kind)];
    std::optional<std::size_t> slot_at;
    if (topic.kind == TopicKind::Shard) {
      auto found = by_slot.find(key_slot(topic.name));
      if (found != by_slot.end()) slot_at = found->second;
      at = &slot_at;
    }
    if (!*at) {
      *at = commands.size();
      if (topic.kind == TopicKind::Shard) by_slot[key_slot(topic.name)] = commands.size();
      commands.push_back({op, topic.kind, {}, ticket});
    }
    commands[**at].names.push_back(topic.name);
  }
  return commands;
}

Topics with_kind(TopicKind kind, std::vector<std::string> names) {
  Topics topics;
  for (std::string& name : names) topics.push_back({kind, std::move(name)});
  return topics;
}

}  // namespace

Subscriber::Subscriber(asio::any_io_executor executor, Config const& config, Handshake handshake,
                       ConnectionOptions options, std::optional<Error> refusal,
                       std::shared_ptr<SentinelList> sentinels)
    : strand_(asio::make_strand(executor)),
      nodes_(nodes_of(config.server)),
      handshake_(std::move(handshake)),
      options_(std::move(options)),
      policy_(config.reconnect),
      connect_timeout_(config.connect_timeout),
      ping_interval_(options_.ping_interval),
      ping_timeout_(options_.ping_timeout),
      refusal_(std::move(refusal)),
      clustered_(std::holds_alternative<Clustered>(config.server)),
      observer_(config.observer),
      backoff_(config.reconnect, static_cast<std::uint32_t>(random_seed())) {
  if (clustered_ && !refusal_)
    shards_ = std::make_unique<ShardFanout>(executor, strand_, config, handshake_, options_);
  // The connection's own idle PING waits for a reply a subscriber never
  // matches; this one watches instead.
  options_.ping_interval = std::chrono::milliseconds{0};
  if (auto const* deployment = std::get_if<Sentinel>(&config.server)) {
    if (!sentinels) sentinels = std::make_shared<SentinelList>(deployment->nodes);
    sentinel_ =
        std::make_unique<SentinelResolver>(*deployment, std::move(sentinels), connect_timeout_,
                                           static_cast<std::uint32_t>(random_seed()));
    sentinel_access_ = sentinel_access(*deployment, config.keep_alive);
  }
  if (nodes_.empty() && !sentinel_ && !refusal_)
    refusal_ = Error{ErrorKind::Config, "Subscriptions need a server or a cluster."};
}

void Subscriber::set_sink(std::shared_ptr<SubscriberSink> sink) {
  asio::post(strand_, [self = shared_from_this(), sink = std::move(sink)]() mutable {
    if (self->shards_) self->shards_->set_sink(sink);
    self->sink_ = std::move(sink);
  });
}

// Shard channels of a cluster go to the fanout, the rest stay here; a
// change split in two answers once both parts did, and a refused one
// leaves neither part behind.
namespace {

struct SplitTopics {
  Topics here;
  Topics shards;
};

SplitTopics split(Topics topics, bool clustered) {
  SplitTopics parts;
  for (Topic& topic : topics) {
    (clustered && topic.kind == TopicKind::Shard ? parts.shards : parts.here)
        .push_back(std::move(topic));
  }
  return parts;
}

struct SplitJoin {
  unsigned left = 2;
  std::optional<Error> error;
  StatusHandler done;
};

}  // namespace

void Subscriber::add(SubscriptionId id, Topics topics, StatusHandler done) {
  asio::post(strand_, [self = shared_from_this(), id, topics = std::move(topics),
                       done = std::move(done)]() mutable {
    if (self->closed_) return done(quit_error());
    if (self->refusal_) return done(*self->refusal_);
    SplitTopics parts = split(std::move(topics), self->shards_ != nullptr);
    if (parts.shards.empty()) return self->add_here(id, std::move(parts.here), std::move(done));
    if (parts.here.empty()) return self->shards_->add(id, std::move(parts.shards), std::move(done));
    auto join = std::make_shared<SplitJoin>();
    join->done = std::move(done);
    auto part = [self, join, id, here = parts.here, shards = parts.shards](Status status) mutable {
      if (!status && !join->error) join->error = std::move(status).error();
      if (--join->left > 0) return;
      if (!join->error) return join->done(Done{});
      self->remove_here(id, std::move(here), [](Status) {});
      if (self->shards_) self->shards_->remove(id, std::move(shards), [](Status) {});
      join->done(std::move(*join->error));
    };
    self->add_here(id, std::move(parts.here), part);
    self->shards_->add(id, std::move(parts.shards), std::move(part));
  });
}

void Subscriber::add_here(SubscriptionId id, Topics topics, StatusHandler done) {
  registry_.hold(id, topics);
  std::uint64_t const ticket = next_ticket_++;
  Change& change = changes_[ticket];
  change.id = id;
  change.topics = std::move(topics);
  change.done = std::move(done);
  if (live_)
    send(SubscribeOp::Subscribe, change.topics, ticket, &change.outstanding);
  else
    start();
}

void Subscriber::remove(SubscriptionId id, Topics topics, StatusHandler done) {
  asio::post(strand_, [self = shared_from_this(), id, topics = std::move(topics),
                       done = std::move(done)]() mutable {
    if (topics.empty()) {
      topics = self->registry_.held_by(id);
      if (self->shards_) {
        Topics shards = self->shards_->held_by(id);
        topics.insert(topics.end(), shards.begin(), shards.end());
      }
    }
    SplitTopics parts = split(std::move(topics), self->shards_ != nullptr);
    if (parts.shards.empty()) return self->remove_here(id, std::move(parts.here), std::move(done));
    if (parts.here.empty())
      return self->shards_->remove(id, std::move(parts.shards), std::move(done));
    auto join = std::make_shared<SplitJoin>();
    join->done = std::move(done);
    auto part = [join](Status status) {
      if (!status && !join->error) join->error = std::move(status).error();
      if (--join->left > 0) return;
      if (join->error)
        join->done(std::move(*join->error));
      else
        join->done(Done{});
    };
    self->remove_here(id, std::move(parts.here), part);
    self->shards_->remove(id, std::move(parts.shards), std::move(part));
  });
}

void Subscriber::remove_here(SubscriptionId id, Topics topics, StatusHandler done) {
  Topics gone = registry_.release(id, topics);
  if (gone.empty() || !live_) {
    done(Done{});
    stop_when_unused();
    return;
  }
  std::uint64_t const ticket = next_ticket_++;
  Change& change = changes_[ticket];
  change.id = id;
  change.add = false;
  change.topics = std::move(gone);
  change.done = std::move(done);
  send(SubscribeOp::Unsubscribe, change.topics, ticket, &change.outstanding);
}

void Subscriber::watch_map(std::function<void()> want_map) {
  asio::post(strand_, [self = shared_from_this(), want_map = std::move(want_map)]() mutable {
    if (self->shards_) self->shards_->set_want_map(std::move(want_map));
  });
}

void Subscriber::on_map(std::shared_ptr<SlotMap const> map) {
  asio::post(strand_, [self = shared_from_this(), map = std::move(map)]() mutable {
    if (self->closed_ || map->empty()) return;
    // Channels and patterns reach every node: the next connection goes to
    // a master rather than a seed that may be a replica or gone.
    self->nodes_ = map->masters();
    if (self->shards_) self->shards_->on_map(std::move(map));
  });
}

void Subscriber::resume_reading() {
  asio::post(strand_, [self = shared_from_this()]() {
    self->paused_ = false;
    if (self->connection_) self->connection_->resume_reading();
    if (self->shards_) self->shards_->resume_reading();
  });
}

void Subscriber::close() {
  asio::post(strand_, [self = shared_from_this()]() {
    if (self->closed_) return;
    self->closed_ = true;
    self->give_up(std::nullopt);
  });
}

void Subscriber::send(SubscribeOp op, Topics const& topics, std::uint64_t ticket, unsigned* count) {
  if (count != nullptr) *count = 0;
  if (!live_ || topics.empty()) return;
  for (SentCommand& command : group(op, topics, ticket)) {
    auto request = std::make_shared<Request>();
    request->commands = encode_sent(command);
    request->retryable = false;
    session_.sent(std::move(command));
    connection_->submit(std::move(request));
    if (count != nullptr) ++*count;
  }
}

// A new connection: every confirmed name again, then every change not
// answered yet. Unsubscriptions need nothing on a connection that never
// held their names.
void Subscriber::connected() {
  live_ = true;
  paused_ = false;
  unsigned count = 0;
  send(SubscribeOp::Subscribe, registry_.confirmed(), kResubscribe, &count);
  resubscribing_ = count;
  std::vector<std::uint64_t> done;
  for (auto& [ticket, change] : changes_) {
    change.error.reset();
    if (change.add)
      send(SubscribeOp::Subscribe, change.topics, ticket, &change.outstanding);
    else
      done.push_back(ticket);
  }
  for (std::uint64_t ticket : done) finish(ticket);
  if (resubscribing_ == 0 && reconnected_ && sink_) sink_->resubscribed();
}

bool Subscriber::on_frames(Connection&, std::vector<Value>& frames) {
  ++reads_;
  std::vector<PubSubMessage> batch;
  batch.reserve(frames.size());
  for (Value& frame : frames) on_event(session_.on_frame(std::move(frame)), batch);
  if (batch.empty() || !sink_) return !paused_;
  paused_ = !sink_->deliver(batch);
  return !paused_;
}

void Subscriber::on_event(SessionEvent event, std::vector<PubSubMessage>& batch) {
  using Kind = SessionEvent::Kind;
  switch (event.what) {
    case Kind::Message: {
      std::string const& name = event.kind == TopicKind::Pattern ? event.pattern : event.channel;
      if (Registry::Holders const* to = registry_.holders(event.kind, name)) {
        PubSubMessage& message = batch.emplace_back();
        message.to = to->front();
        if (to->size() > 1) message.also.assign(to->begin() + 1, to->end());
        message.kind = event.kind;
        message.channel = std::move(event.channel);
        message.pattern = std::move(event.pattern);
        message.payload = std::move(event.payload);
      }
      break;
    }
    case Kind::Confirmed:
      on_confirmed(event);
      break;
    case Kind::Refused:
      on_refused(event);
      break;
    case Kind::ServerUnsubscribed:
      // A shard channel whose slot moved: asked for again, as after a
      // reconnection.
      if (registry_.held({event.kind, event.channel})) {
        if (sink_ && sink_->dropped({event.kind, event.channel})) {
          on_dropped({event.kind, event.channel});
          break;
        }
        unsigned count = 0;
        send(SubscribeOp::Subscribe, {{event.kind, event.channel}}, kResubscribe, &count);
        resubscribing_ += count;
        reconnected_ = true;
      }
      break;
    case Kind::Pong:
      pong_ = true;
      break;
    case Kind::Fault:
      if (connection_) connection_->close();
      break;
    case Kind::Ignored:
      break;
  }
}

// Placed elsewhere by the sink: given up here without a word to the
// server, which dropped it already.
void Subscriber::on_dropped(Topic const& topic) {
  if (Registry::Holders const* holders = registry_.holders(topic.kind, topic.name)) {
    Registry::Holders const ids = *holders;
    for (SubscriptionId id : ids) registry_.release(id, {topic});
  }
  stop_when_unused();
}

void Subscriber::on_confirmed(SessionEvent const& event) {
  if (event.ticket == kResubscribe) {
    if (resubscribing_ > 0 && --resubscribing_ == 0 && reconnected_ && sink_) sink_->resubscribed();
    return;
  }
  auto found = changes_.find(event.ticket);
  if (found == changes_.end()) return;
  Change& change = found->second;
  if (change.add) registry_.confirm(change.id, with_kind(event.kind, event.names));
  if (change.outstanding > 0 && --change.outstanding == 0) finish(event.ticket);
}

void Subscriber::on_refused(SessionEvent const& event) {
  if (event.ticket == kResubscribe) {
    // The server no longer takes a name it took before (its ACL changed):
    // the subscriptions end with its refusal rather than go quiet.
    give_up(server_error(event.text));
    return;
  }
  auto found = changes_.find(event.ticket);
  if (found == changes_.end()) return;
  Change& change = found->second;
  if (!change.error) change.error = server_error(event.text);
  if (change.outstanding > 0 && --change.outstanding == 0) finish(event.ticket);
}

void Subscriber::finish(std::uint64_t ticket) {
  auto found = changes_.find(ticket);
  if (found == changes_.end()) return;
  Change change = std::move(found->second);
  changes_.erase(found);
  if (change.add) {
    // A refused subscription leaves nothing behind; names given up while
    // they were being asked for are dropped at the server now.
    Topics orphans;
    if (change.error) registry_.release(change.id, change.topics);
    for (Topic const& topic : change.topics) {
      if (!registry_.held(topic)) orphans.push_back(topic);
    }
    send(SubscribeOp::Unsubscribe, orphans, kInternal, nullptr);
  }
  if (change.error)
    change.done(std::move(*change.error));
  else
    change.done(Done{});
  stop_when_unused();
}

void Subscriber::give_up(std::optional<Error> why) {
  std::map<std::uint64_t, Change> changes = std::move(changes_);
  changes_.clear();
  registry_.clear();
  for (auto& [ticket, change] : changes) change.done(why ? *why : quit_error());
  if (shards_) shards_->close();
  if (connection_) connection_->close();
  for (auto const& opening : sentinel_opening_) opening->close();
  if (sink_) sink_->ended(std::move(why));
}

void Subscriber::stop_when_unused() {
  if (!wanted() && connection_) connection_->close();
}

void Subscriber::start() {
  if (running_ || closed_) return;
  running_ = true;
  asio::co_spawn(strand_, run(), asio::detached);
}

// Whether a source of the deployment answered the round that just failed:
// a sentinel that named a node, or, in a cluster, a node still to be tried
// in this turn of the list.
bool Subscriber::round_heard(unsigned failed_in_turn) const {
  if (sentinel_) return sentinel_->round_heard();
  return clustered_ && nodes_.size() > 1 && failed_in_turn % nodes_.size() != 0;
}

void Subscriber::report(ClientEvent::Type type, std::string const& address,
                        std::optional<Error> error, unsigned attempt,
                        std::chrono::milliseconds delay) {
  redis::report(observer_, [&] {
    ClientEvent event;
    event.type = type;
    event.address = address;
    event.role = ConnectionRole::Subscriber;
    event.error = std::move(error);
    event.attempt = attempt;
    event.delay = delay;
    return event;
  });
}

asio::awaitable<void> Subscriber::run() {
  auto self = shared_from_this();
  ReconnectRounds rounds(policy_);
  unsigned failed_in_turn = 0;
  std::size_t next_node = 0;
  bool had_connection = false;
  std::string last_address;
  asio::steady_timer wait(strand_);
  while (!closed_ && wanted()) {
    Result<std::shared_ptr<Connection>> opened = co_await open_next(next_node);
    if (closed_ || !wanted()) break;
    if (opened) {
      std::shared_ptr<Connection> connection = opened.value();
      rounds.reset();
      failed_in_turn = 0;
      reconnected_ = had_connection;
      had_connection = true;
      last_address = connection->address();
      report(ClientEvent::Type::Connect, last_address);
      if (sink_) sink_->connection_made();
      connected();
      if (ping_interval_.count() > 0) asio::co_spawn(strand_, watch(connection), asio::detached);
      Error lost = co_await connection->serve_frames(*this);
      live_ = false;
      if (sink_ && !closed_) sink_->connection_lost();
      session_.take_waiting();
      if (closed_ || !wanted()) break;
      report(ClientEvent::Type::Disconnect, last_address, lost);
      if (policy_.max_attempts == 0) {
        give_up(std::move(lost));
        break;
      }
    } else {
      // Another node of a cluster may serve while this one is down.
      ++next_node;
      if (sink_) sink_->connection_lost();
      if (rounds.failed(round_heard(++failed_in_turn))) {
        give_up(std::move(opened).error());
        break;
      }
    }
    std::chrono::milliseconds const delay = backoff_.next(rounds.rounds());
    if (had_connection)
      report(ClientEvent::Type::Reconnecting, last_address, std::nullopt, rounds.rounds() + 1,
             delay);
    wait.expires_after(delay);
    std::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (connection_) connection_->close();
  connection_.reset();
  live_ = false;
  running_ = false;
  // A subscription made while the last connection was closing.
  if (!closed_ && wanted()) start();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Subscriber::open_next(std::size_t node) {
  if (sentinel_) co_return co_await open_through_sentinels();
  auto connection =
      std::make_shared<Connection>(strand_, nodes_[node % nodes_.size()], handshake_, options_);
  connection_ = connection;
  Status opened = co_await connection->open(connect_timeout_);
  if (!opened) co_return std::move(opened).error();
  co_return connection;
}

// A PING when nothing was read for a whole interval; no answer within the
// limit drops the connection. A connection paused by a slow listener is
// not silent.
asio::awaitable<void> Subscriber::watch(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  std::uint64_t seen = reads_;
  while (!connection->closed()) {
    timer.expires_after(ping_interval_);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (connection->closed() || connection != connection_) break;
    bool const idle = seen == reads_ && !paused_;
    seen = reads_;
    if (!idle) continue;
    pong_ = false;
    session_.sent({SubscribeOp::Ping, TopicKind::Channel, {}, kInternal});
    auto ping = std::make_shared<Request>();
    ping->commands = Command("PING").encode();
    connection->submit(std::move(ping));
    timer.expires_after(ping_timeout_);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (connection->closed()) break;
    if (!pong_ && !paused_) {
      connection->close();
      break;
    }
    seen = reads_;
  }
}

std::shared_ptr<Subscriber> make_subscriber(asio::any_io_executor executor, Config const& config,
                                            Handshake handshake, ConnectionOptions options,
                                            std::optional<Error> refusal,
                                            std::shared_ptr<SentinelList> sentinels) {
  return std::make_shared<Subscriber>(std::move(executor), config, std::move(handshake),
                                      std::move(options), std::move(refusal), std::move(sentinels));
}

}  // namespace kesta::redis
