/*
 * Keeps a set of pub/sub subscriptions alive over one connection that is remade whenever it is
 * lost. Public calls are posted to the strand, where the registry of holders, the table of
 * unanswered changes and the connection flags are touched without locks. Each add or remove
 * becomes a ticketed change: its commands go out at once on a live connection or wait for
 * connected(), and the session's events count the answers down until finish() reports the outcome.
 * Messages take the same way in, through on_frames() and on_event(), and leave in batches for the
 * sink. In a cluster, shard channels are split off to the fanout, and the two outcomes are joined.
 */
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

// Answers an add that comes after close(), and each change still unanswered when give_up() runs
// without a reason of its own.
Error quit_error() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

// Empty for a Sentinel deployment, whose node where() looks up through the sentinels at each
// attempt.
std::vector<Node> nodes_of(ServerAddress const& server) {
  if (auto const* one = std::get_if<Centralized>(&server)) return {one->node};
  if (auto const* cluster = std::get_if<Clustered>(&server)) return cluster->nodes;
  return {};
}

// One command per kind; shard channels one per slot, as a cluster refuses
// several slots in one.
std::vector<SentCommand> group(SubscribeOp op, Topics const& topics, std::uint64_t ticket) {
  // Channels a and b with shard channels s1 (slot 5), s2 (slot 9) and s3 (slot 5) make three
  // commands: {a, b}, {s1, s3} and {s2}.
  std::vector<SentCommand> commands;
  std::map<std::uint16_t, std::size_t> by_slot;
  std::array<std::optional<std::size_t>, kTopicKinds> by_kind{};
  for (Topic const& topic : topics) {
    // `at` points to where the index of this topic's command is kept. For a shard channel that is
    // a local copy, lost at the end of the turn, so a new index is also written to by_slot.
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

// A PING when nothing was read for a whole interval; no frame within the
// limit drops the connection.
LinkSettings subscriber_link(Config const& config, ConnectionOptions const& options) {
  LinkSettings settings;
  settings.role = ConnectionRole::Subscriber;
  settings.policy = config.reconnect;
  settings.quiet_limit = options.ping_interval;
  settings.ping_limit = options.ping_timeout;
  settings.seed = static_cast<std::uint32_t>(random_seed());
  return settings;
}

// A confirmation carries bare names of a single kind, while the registry takes topics.
Topics with_kind(TopicKind kind, std::vector<std::string> names) {
  Topics topics;
  for (std::string& name : names) topics.push_back({kind, std::move(name)});
  return topics;
}

}  // namespace

Subscriber::Subscriber(asio::any_io_executor executor, Config const& config, Handshake handshake,
                       ConnectionOptions options, std::optional<Error> refusal,
                       std::shared_ptr<SentinelResolver> sentinels)
    : strand_(asio::make_strand(executor)),
      nodes_(nodes_of(config.server)),
      handshake_(std::move(handshake)),
      options_(std::move(options)),
      connect_timeout_(config.connect_timeout),
      refusal_(std::move(refusal)),
      clustered_(std::holds_alternative<Clustered>(config.server)),
      link_(strand_, subscriber_link(config, options_), *this, config.connect_timeout,
            config.observer) {
  // The fanout takes its own copy of the options here, before the ping interval is zeroed below;
  // subscriber_link() has read the interval by now too. Zeroing it earlier would leave them
  // without a quiet limit.
  if (clustered_ && !refusal_)
    shards_ = std::make_unique<ShardFanout>(executor, strand_, config, handshake_, options_);
  // The connection's own idle PING waits for a reply a subscriber never
  // matches; the link's health check watches instead.
  options_.ping_interval = std::chrono::milliseconds{0};
  if (auto const* deployment = std::get_if<Sentinel>(&config.server)) {
    // A resolver passed in is used as it is; without one this subscriber makes its own.
    if (!sentinels) sentinels = std::make_shared<SentinelResolver>(*deployment, connect_timeout_);
    sentinel_resolver_ = std::move(sentinels);
    sentinel_ = std::make_unique<SentinelRound>(*sentinel_resolver_,
                                                static_cast<std::uint32_t>(random_seed()));
    sentinel_access_ = sentinel_access(*deployment, config.keep_alive);
  }
  // Kept as a refusal rather than thrown: add() answers with it before the link is started, so
  // where() is not reached through add() with an empty node list.
  if (nodes_.empty() && !sentinel_ && !refusal_)
    refusal_ = Error{ErrorKind::Config, "Subscriptions need a server or a cluster."};
}

void Subscriber::set_sink(std::shared_ptr<SubscriberSink> sink) {
  asio::post(strand_, [self = shared_from_this(), sink = std::move(sink)]() mutable {
    // The fanout gets a copy first, because the next line moves the sink away.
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

// Without a cluster, shard channels stay in `here` and are subscribed on this connection like the
// rest.
SplitTopics split(Topics topics, bool clustered) {
  SplitTopics parts;
  for (Topic& topic : topics) {
    (clustered && topic.kind == TopicKind::Shard ? parts.shards : parts.here)
        .push_back(std::move(topic));
  }
  return parts;
}

// Shared by the callbacks of both halves, which run on the strand, so the count needs no lock. The
// first error is the one reported.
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
    // Holds its own copies of both topic lists, since the originals are moved into the two calls
    // below and the undo needs them. If the channels are confirmed and the shard channels refused,
    // `left` goes 2, 1, 0, both halves are removed, and `done` gets the shard error without
    // waiting for the removals.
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

// The names are held before the server confirms them. Without a live connection the change just
// stays in changes_ until connected() sends it, and start() does nothing if the link is already
// running.
void Subscriber::add_here(SubscriptionId id, Topics topics, StatusHandler done) {
  registry_.hold(id, topics);
  std::uint64_t const ticket = next_ticket_++;
  Change& change = changes_[ticket];
  change.id = id;
  change.topics = std::move(topics);
  change.done = std::move(done);
  // The change is filled in before this, as send() reads its topics and writes the number of
  // awaited answers into it.
  if (live_)
    send(SubscribeOp::Subscribe, change.topics, ticket, &change.outstanding);
  else
    start();
}

void Subscriber::remove(SubscriptionId id, Topics topics, StatusHandler done) {
  asio::post(strand_, [self = shared_from_this(), id, topics = std::move(topics),
                       done = std::move(done)]() mutable {
    // No topics means everything this id holds, here and at the fanout.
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
    // remove_here() may answer before it returns, when nothing has to be sent. As `left` starts at
    // 2, that early answer can't complete the join. Unlike in add(), a failed half undoes nothing.
    self->remove_here(id, std::move(parts.here), part);
    self->shards_->remove(id, std::move(parts.shards), std::move(part));
  });
}

// The registry lets go at once, and only the names release() returns are unsubscribed at the
// server. Without a live connection there is nothing to send: a new one asks only for confirmed
// names and waiting adds, and finish() drops names that were released while their add waited.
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
    // An empty map is ignored: it would leave nodes_ empty, and where() takes next_node_ modulo
    // its size.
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
    self->link_.resume_reading();
    if (self->shards_) self->shards_->resume_reading();
  });
}

void Subscriber::close() {
  asio::post(strand_, [self = shared_from_this()]() {
    if (self->closed_) return;
    // Set before give_up(), so that start() does nothing from here on and left() doesn't report
    // the closing as a lost connection.
    self->closed_ = true;
    self->give_up(std::nullopt);
  });
}

// `count` receives the number of commands, not of names, because each command is confirmed or
// refused as a whole: three shard channels in two slots give 2. It is reset even when nothing is
// sent, which discards a count left from an earlier connection.
void Subscriber::send(SubscribeOp op, Topics const& topics, std::uint64_t ticket, unsigned* count) {
  if (count != nullptr) *count = 0;
  if (!live_ || topics.empty()) return;
  for (SentCommand& command : group(op, topics, ticket)) {
    auto request = std::make_shared<Request>();
    request->commands = encode_sent(command);
    // connected() sends unanswered changes again on a new connection, so the request itself must
    // not be repeated as well.
    request->retryable = false;
    // Recorded after encoding, because the command is moved away, and before submitting, so that
    // the session knows of it when the reply comes.
    session_.sent(std::move(command));
    link_.connection()->submit(std::move(request));
    if (count != nullptr) ++*count;
  }
}

// A new connection: every confirmed name again, then every change not
// answered yet. Unsubscriptions need nothing on a connection that never
// held their names.
void Subscriber::connected() {
  // Must come first: send() does nothing while live_ is false.
  live_ = true;
  paused_ = false;
  unsigned count = 0;
  send(SubscribeOp::Subscribe, registry_.confirmed(), kResubscribe, &count);
  resubscribing_ = count;
  std::vector<std::uint64_t> done;
  for (auto& [ticket, change] : changes_) {
    // The change is asked for afresh, so a refusal from the former connection no longer counts.
    change.error.reset();
    if (change.add)
      send(SubscribeOp::Subscribe, change.topics, ticket, &change.outstanding);
    else
      done.push_back(ticket);
  }
  // Finished after the loop, because finish() erases from changes_ and would invalidate the
  // iterator.
  for (std::uint64_t ticket : done) finish(ticket);
  // With names to resubscribe, the last confirmation reports this instead, in on_confirmed().
  if (resubscribing_ == 0 && reconnected_ && sink_) sink_->resubscribed();
}

// Returns whether to go on reading. When deliver() returns false, reading pauses until
// resume_reading(); frames that yield no message leave the flag as it was.
bool Subscriber::on_frames(Connection&, std::vector<Value>& frames) {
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
      // A pattern's holders are registered under the pattern, not under the channel that matched.
      // `name` refers into the event, so the lookup has to precede the moves below.
      std::string const& name = event.kind == TopicKind::Pattern ? event.pattern : event.channel;
      if (Registry::Holders const* to = registry_.holders(event.kind, name)) {
        PubSubMessage& message = batch.emplace_back();
        // One message serves all holders: ids 4, 7 and 9 give `to` 4 and `also` {7, 9}. A name
        // without holders, such as one just released, yields no message.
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
        // True means the sink places the channel elsewhere, so it is given up here instead of
        // being subscribed again.
        if (sink_ && sink_->dropped({event.kind, event.channel})) {
          on_dropped({event.kind, event.channel});
          break;
        }
        unsigned count = 0;
        send(SubscribeOp::Subscribe, {{event.kind, event.channel}}, kResubscribe, &count);
        // Added rather than assigned, as other resubscriptions may still be awaited. Setting
        // reconnected_ makes the last confirmation report resubscribed() even on a first
        // connection.
        resubscribing_ += count;
        reconnected_ = true;
      }
      break;
    case Kind::Pong:  // the link saw the frame
      break;
    case Kind::Fault:
      link_.drop();
      break;
    case Kind::Ignored:
      break;
  }
}

// Placed elsewhere by the sink: given up here without a word to the
// server, which dropped it already.
void Subscriber::on_dropped(Topic const& topic) {
  if (Registry::Holders const* holders = registry_.holders(topic.kind, topic.name)) {
    // Copied, because release() changes the holders that the pointer refers to while the loop
    // runs.
    Registry::Holders const ids = *holders;
    for (SubscriptionId id : ids) registry_.release(id, {topic});
  }
  stop_when_unused();
}

// Resubscriptions share one ticket and one counter; other answers belong to the change with their
// ticket, and those without a change are passed over.
void Subscriber::on_confirmed(SessionEvent const& event) {
  if (event.ticket == kResubscribe) {
    if (resubscribing_ > 0 && --resubscribing_ == 0 && reconnected_ && sink_) sink_->resubscribed();
    return;
  }
  auto found = changes_.find(event.ticket);
  if (found == changes_.end()) return;
  Change& change = found->second;
  // Names are confirmed command by command, so a change refused in part may have confirmed names
  // already; finish() releases them.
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
  // The first refusal is kept, but the change waits for its remaining answers, so that finish()
  // sees all of its names settled.
  if (!change.error) change.error = server_error(event.text);
  if (change.outstanding > 0 && --change.outstanding == 0) finish(event.ticket);
}

void Subscriber::finish(std::uint64_t ticket) {
  auto found = changes_.find(ticket);
  if (found == changes_.end()) return;
  // Taken out of the table before `done` runs, so the callback finds no trace of a change already
  // answered.
  Change change = std::move(found->second);
  changes_.erase(found);
  if (change.add) {
    // A refused subscription leaves nothing behind; names given up while
    // they were being asked for are dropped at the server now.
    Topics orphans;
    if (change.error) registry_.release(change.id, change.topics);
    for (Topic const& topic : change.topics) {
      // If b was released while an add of a and b was waiting, only b is unsubscribed. After a
      // refusal all names of the change are released, and those another id still holds stay
      // subscribed.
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

// Ends everything at once: for close(), without a reason, or for a refused resubscription, with
// the server's error. The changes are moved out and the registry emptied before any callback runs.
// `why` is copied to each change and moved only into the final call to the sink.
void Subscriber::give_up(std::optional<Error> why) {
  std::map<std::uint64_t, Change> changes = std::move(changes_);
  changes_.clear();
  registry_.clear();
  for (auto& [ticket, change] : changes) change.done(why ? *why : quit_error());
  if (shards_) shards_->close();
  if (sentinel_resolver_) sentinel_resolver_->forget(switch_listener_);
  link_.close();
  for (auto const& opening : sentinel_opening_) opening->close();
  if (sink_) sink_->ended(std::move(why));
}

// Runs after names were given up. The link can be started again: a later add_here() does so
// through start().
void Subscriber::stop_when_unused() {
  if (!wanted()) link_.close();
}

// An add made while the link is still connecting returns here, and its change is sent along with
// the others in connected().
void Subscriber::start() {
  if (closed_ || link_.running()) return;
  // Each life begins at the first node, with no attempt failed.
  next_node_ = 0;
  failed_in_turn_ = 0;
  link_.start();
}

// Whether a source of the deployment answered the attempt that just
// failed: a sentinel that named a node, or, in a cluster, a node still to be
// tried in this turn of the list.
bool Subscriber::round_heard() const {
  if (sentinel_) return sentinel_->round_heard();
  // With three nodes, 1 or 2 failures in turn give true and 3 gives false: the whole list has
  // failed once.
  return clustered_ && nodes_.size() > 1 && failed_in_turn_ % nodes_.size() != 0;
}

asio::awaitable<Result<LinkRole::Target>> Subscriber::where() {
  // The modulo is taken at use because on_map() may replace the list with one of another length:
  // next_node_ 4 with three nodes picks index 1. The sentinel path returns an open connection
  // instead of a node.
  if (!sentinel_) co_return Target{nodes_[next_node_ % nodes_.size()], nullptr};
  Result<std::shared_ptr<Connection>> found = co_await open_through_sentinels();
  if (!found) co_return std::move(found).error();
  co_return Target{std::nullopt, std::move(found).value()};
}

std::shared_ptr<Connection> Subscriber::make(Node const& node) {
  return std::make_shared<Connection>(strand_, node, handshake_, options_);
}

// The setup: every name held again, before anything is delivered.
asio::awaitable<Status> Subscriber::set_up(std::shared_ptr<Connection> const&) {
  failed_in_turn_ = 0;
  // Set before connected(), which decides by it whether to report resubscribed().
  reconnected_ = link_.machine().served();
  if (sink_) sink_->connection_made();
  connected();
  co_return Done{};
}

void Subscriber::ping(Connection& connection) {
  // The session is told of the PING first, so that its reply is matched in turn with those of the
  // other commands.
  session_.sent({SubscribeOp::Ping, TopicKind::Channel, {}, kInternal});
  LinkRole::ping(connection);
}

// Another node of a cluster may serve while this one is down.
void Subscriber::attempt_failed() {
  // Only a failed attempt moves on to the next node. set_up() resets the failure count but not
  // this index, so after a lost connection the same node is tried first.
  ++next_node_;
  ++failed_in_turn_;
  if (sink_) sink_->connection_lost();
}

void Subscriber::left() {
  live_ = false;
  if (sink_ && !closed_) sink_->connection_lost();
  // The commands awaiting replies on the old connection are discarded; connected() builds new ones
  // from the registry and the unanswered changes.
  session_.take_waiting();
}

void Subscriber::cancel() {
  for (auto const& opening : sentinel_opening_) opening->close();
}

// Subscribers have to be owned by a shared_ptr, as their posted calls use shared_from_this() to
// stay alive until they run.
std::shared_ptr<Subscriber> make_subscriber(asio::any_io_executor executor, Config const& config,
                                            Handshake handshake, ConnectionOptions options,
                                            std::optional<Error> refusal,
                                            std::shared_ptr<SentinelResolver> sentinels) {
  auto subscriber =
      std::make_shared<Subscriber>(std::move(executor), config, std::move(handshake),
                                   std::move(options), std::move(refusal), std::move(sentinels));
  subscriber->listen_for_switches();
  return subscriber;
}

}  // namespace kesta::redis
