/*
 * Spreads one client's shard channels over a subscriber per master node and moves them when the
 * slot map changes. add() groups topics by the owner the map names, or parks them in waiting_
 * until on_map() brings a map that places them. holders_ says which subscriptions hold a channel,
 * placement_ at which address it is, and nodes_ has the subscriber for each address. Reports from
 * the nodes are posted to strand_, where they change this state and may ask for a new map. While
 * something is unplaced or its node is lost, a timer repeats that request.
 */
#include "redis/pubsub/shard_fanout.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <utility>

#include "redis/pubsub/subscriber.hpp"
#include "redis/random_seed.hpp"

namespace kesta::redis {

namespace {

// Counts the parts of one change and answers once all are in, with the
// first error.
struct Join {
  // Must be set to the number of parts before the first one can answer. With 3 parts and the
  // second failing, it goes 3, 2, 1, 0, and only the third call runs `done`, with the second's
  // error.
  unsigned left = 0;
  std::optional<Error> error;
  StatusHandler done;
  void part(Status status) {
    if (!status && !error) error = std::move(status).error();
    if (--left > 0) return;
    if (error)
      done(std::move(*error));
    else
      done(Done{});
  }
};

// A node's subscriber reports to the fanout on the fanout's strand;
// messages and resubscriptions go straight to the client's sink.
class NodeSink final : public SubscriberSink {
 public:
  NodeSink(std::shared_ptr<SubscriberSink> sink, Strand strand, std::string address,
           std::function<void(std::function<void(ShardFanout&)>)> reach)
      : sink_(std::move(sink)),
        strand_(std::move(strand)),
        address_(std::move(address)),
        reach_(std::move(reach)) {}

  bool deliver(std::vector<PubSubMessage>& messages) override {
    return !sink_ || sink_->deliver(messages);
  }
  void resubscribed() override {
    if (sink_) sink_->resubscribed();
  }
  void ended(std::optional<Error> why) override {
    // An end without an error is not reported, so the node's entry in nodes_ is left as it is.
    if (!why) return;
    reach_([address = address_](ShardFanout& fanout) { fanout.node_ended(address); });
  }
  // Its master may have failed over: the map says where its slots went.
  void connection_lost() override {
    reach_([address = address_](ShardFanout& fanout) { fanout.node_lost(address); });
  }
  void connection_made() override {
    reach_([address = address_](ShardFanout& fanout) { fanout.node_served(address); });
  }
  bool dropped(Topic const& topic) override {
    // The task runs later on the strand, so it carries copies of the address and the name rather
    // than references.
    reach_([address = address_, channel = topic.name](ShardFanout& fanout) {
      fanout.dropped(address, channel);
    });
    return true;
  }

 private:
  std::shared_ptr<SubscriberSink> sink_;
  Strand strand_;
  std::string address_;
  std::function<void(std::function<void(ShardFanout&)>)> reach_;
};

}  // namespace

ShardFanout::ShardFanout(asio::any_io_executor executor, Strand strand, Config config,
                         Handshake handshake, ConnectionOptions options)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      handshake_(std::move(handshake)),
      options_(std::move(options)),
      strand_(std::move(strand)),
      retry_(strand_),
      ask_(strand_),
      retry_backoff_(ReconnectPolicy{ReconnectPolicy::kUnlimited, kRetryFirst,
                                     std::chrono::milliseconds{0}, kRetryMax},
                     random_seed()),
      alive_(std::make_shared<ShardFanout*>(this)) {}

// A callback that has locked alive_ keeps the pointer object alive past this destructor. Setting
// it to null lets the second half of the `fanout && *fanout` check catch that case.
ShardFanout::~ShardFanout() { *alive_ = nullptr; }

// One subscriber per address, made on first use. sink_ is copied into its NodeSink here, so it has
// to be set before the first node is made.
std::shared_ptr<Subscriber> ShardFanout::node(Node const& master) {
  std::string address = node_address(master);
  auto found = nodes_.find(address);
  if (found != nodes_.end()) return found->second;
  Config config = config_;
  config.server = Centralized{master};
  auto subscriber = make_subscriber(executor_, config, handshake_, options_);
  // Reports reach this fanout on its strand, while it lives.
  std::weak_ptr<ShardFanout*> alive = alive_;
  // Posted even when already on the strand, so a report never changes nodes_ or holders_ inside
  // the call that caused it, such as a loop over them.
  auto reach = [alive, strand = strand_](std::function<void(ShardFanout&)> task) {
    asio::post(strand, [alive, task = std::move(task)]() {
      if (auto fanout = alive.lock(); fanout && *fanout) task(**fanout);
    });
  };
  subscriber->set_sink(std::make_shared<NodeSink>(sink_, strand_, address, std::move(reach)));
  nodes_.emplace(std::move(address), subscriber);
  return subscriber;
}

namespace {

// Completions of a node's subscriber come back to this strand.
template <class Handler>
StatusHandler on_strand(Strand const& strand, std::weak_ptr<ShardFanout*> alive, Handler handler) {
  // The handler runs even when the fanout is gone, with a null pointer in its place, so that a
  // Join waiting for this part still gets its answer.
  return [strand, alive, handler = std::move(handler)](Status status) mutable {
    asio::post(strand, [alive, handler = std::move(handler), status = std::move(status)]() mutable {
      auto fanout = alive.lock();
      handler(fanout && *fanout ? *fanout : nullptr, std::move(status));
    });
  };
}

}  // namespace

void ShardFanout::add(SubscriptionId id, Topics topics, StatusHandler done) {
  if (closed_) return done(Error{ErrorKind::Unknown, std::string(details::kRouterGone)});
  std::map<std::string, std::pair<Node, Topics>> by_node;
  bool known = map_ != nullptr;
  // All or nothing: if the third of three topics has no owner in the map, the whole set waits, and
  // the grouping made so far is dropped.
  for (Topic const& topic : topics) {
    std::optional<Node> owner = map_ ? ShardPlacement::owner(*map_, topic.name) : std::nullopt;
    if (!owner) {
      known = false;
      break;
    }
    auto& [node, part] = by_node[node_address(*owner)];
    node = *owner;
    part.push_back(topic);
  }
  if (!known) {
    // Placed once a map names every slot's master.
    waiting_.push_back({id, std::move(topics), std::move(done)});
    want_map();
    return;
  }
  auto join = std::make_shared<Join>();
  join->left = static_cast<unsigned>(by_node.size());
  join->done = std::move(done);
  for (auto& [address, entry] : by_node) {
    auto& [master, part] = entry;
    // A second copy, because `part` is moved into the subscriber while the answer still needs the
    // names to record or to queue again.
    Topics placed = part;
    node(master)->add(
        id, std::move(part),
        on_strand(
            strand_, alive_,
            [join, id, address = address, placed = std::move(placed)](ShardFanout* self,
                                                                      Status status) mutable {
              // Refused by a node the map named, that
              // no longer serves the slot (MOVED,
              // CLUSTERDOWN): placed by a later map.
              if (self && !status && !self->closed_ && status.error().kind == ErrorKind::Cluster) {
                // The queued entry answers through the same join, so the caller's `done` waits
                // until a later placement has succeeded or failed for these topics.
                self->waiting_.push_back({id, std::move(placed),
                                          [join](Status again) { join->part(std::move(again)); }});
                self->want_map();
                return;
              }
              if (self && status) {
                // Holders are recorded only once the node has confirmed. The search keeps an id
                // from being listed twice, and a channel that is already held keeps the address
                // recorded for it.
                for (Topic const& topic : placed) {
                  auto& ids = self->holders_[topic.name];
                  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
                  if (!self->placement_.held(topic.name)) {
                    self->placement_.hold(topic.name);
                    self->placement_.placed(topic.name, address);
                  }
                }
              }
              join->part(std::move(status));
            }));
  }
}

void ShardFanout::remove(SubscriptionId id, Topics topics, StatusHandler done) {
  auto join = std::make_shared<Join>();
  // Starts at 1 for this call itself, so a node that answers at once cannot finish the join inside
  // the loop. Two placed topics raise it to 3; their answers and the last part() bring it to 0.
  // With nothing placed, that last part() answers right away.
  join->left = 1;
  join->done = std::move(done);
  // Not placed yet: given up before it reached a node.
  for (Waiting& waiting : waiting_) {
    if (waiting.id != id) continue;
    std::erase_if(waiting.topics, [&](Topic const& held) {
      return std::find(topics.begin(), topics.end(), held) != topics.end();
    });
  }
  for (Topic const& topic : topics) {
    auto found = holders_.find(topic.name);
    if (found == holders_.end()) continue;
    std::erase(found->second, id);
    // Looked up before release() gives the channel up, since the node's subscriber must still be
    // found below.
    std::optional<std::string> where = placement_.where(topic.name);
    if (found->second.empty()) {
      holders_.erase(found);
      placement_.release(topic.name);
    }
    auto at = where ? nodes_.find(*where) : nodes_.end();
    if (at == nodes_.end()) continue;
    ++join->left;
    at->second->remove(id, {topic}, [join](Status status) { join->part(std::move(status)); });
  }
  join->part(Done{});
}

// Joins the confirmed topics with those still waiting for a map. A topic that was sent to a node
// but has no answer yet is in neither list, unless `id` held it before.
Topics ShardFanout::held_by(SubscriptionId id) const {
  Topics topics;
  for (auto const& [name, ids] : holders_) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      topics.push_back({TopicKind::Shard, name});
  }
  for (Waiting const& waiting : waiting_) {
    if (waiting.id == id) topics.insert(topics.end(), waiting.topics.begin(), waiting.topics.end());
  }
  return topics;
}

void ShardFanout::on_map(std::shared_ptr<SlotMap const> map) {
  if (closed_) return;
  map_ = std::move(map);
  // Taken out first, because add() may put entries back into waiting_ while this loop runs.
  std::vector<Waiting> waiting = std::move(waiting_);
  waiting_.clear();
  for (Waiting& entry : waiting) add(entry.id, std::move(entry.topics), std::move(entry.done));
  apply_plan();
}

void ShardFanout::apply_plan() {
  if (!map_) return;
  ShardPlacement::Plan plan = placement_.plan(*map_);
  for (ShardPlacement::Move const& step : plan.moves) move(step.channel, step.from, step.to);
  if (!plan.unserved.empty()) want_map();
}

// Subscribed again at `to` for every holder; given up at `from`, whose
// subscriber stops once it holds nothing. A failure leaves it placed
// nowhere, for the next map.
void ShardFanout::move(std::string const& channel, std::optional<std::string> const& from,
                       Node const& to) {
  auto holders = holders_.find(channel);
  if (holders == holders_.end()) return;
  Topic const topic{TopicKind::Shard, channel};
  std::string const address = node_address(to);
  // Recorded before the node has answered, so needs_map() already counts the channel as placed; a
  // failure takes it back below.
  placement_.placed(channel, address);
  if (from) {
    if (auto old = nodes_.find(*from); old != nodes_.end()) {
      for (SubscriptionId id : holders->second) old->second->remove(id, {topic}, [](Status) {});
    }
  }
  auto join = std::make_shared<Join>();
  // At least 1: an entry in holders_ is made together with its first id and erased with its last.
  join->left = static_cast<unsigned>(holders->second.size());
  join->done = on_strand(strand_, alive_, [channel, address](ShardFanout* self, Status status) {
    if (!self) return;
    if (!status) {
      // The channel may have moved on while this answer was under way. If it went to A and then to
      // B, a late failure from A must not undo the placement at B.
      if (self->placement_.where(channel) == address) self->placement_.unplaced(channel);
      self->retry_later();
      return;
    }
    self->failures_ = 0;
    if (self->sink_) self->sink_->resubscribed();
  });
  std::shared_ptr<Subscriber> target = node(to);
  for (SubscriptionId id : holders->second)
    target->add(id, {topic}, [join](Status status) { join->part(std::move(status)); });
}

// A node that refused (a promoted replica not yet sure of its slots
// answers MOVED to its old master): asked again under the map then, which a
// refresh may have changed meanwhile.
void ShardFanout::retry_later() {
  want_map();
  // Failures that come while the timer runs share its one wait, so they raise the backoff by a
  // single step. A move that succeeds sets failures_ back to 0.
  if (retry_armed_ || closed_) return;
  retry_armed_ = true;
  retry_.expires_after(retry_backoff_.next(failures_++));
  std::weak_ptr<ShardFanout*> alive = alive_;
  retry_.async_wait([alive](std::error_code const& ec) {
    auto fanout = alive.lock();
    if (ec || !fanout || !*fanout) return;
    (*fanout)->retry_armed_ = false;
    (*fanout)->apply_plan();
  });
}

void ShardFanout::dropped(std::string const& address, std::string const& channel) {
  // A late report from a node the channel has already left changes nothing.
  if (placement_.where(channel) != address) return;
  placement_.unplaced(channel);
  // The map may name the new owner already (a redirection updated it);
  // else the next one will.
  std::optional<Node> owner = map_ ? ShardPlacement::owner(*map_, channel) : std::nullopt;
  // `from` is empty in this move because the old node has dropped the channel itself. When the map
  // still names that same node, it is out of date, and a new one is asked for.
  if (owner && node_address(*owner) != address)
    move(channel, std::nullopt, *owner);
  else
    want_map();
}

// With the entry gone, the next node() call for this address makes a new subscriber. The channels
// it had are unplaced and wait for a map.
void ShardFanout::node_ended(std::string const& address) {
  auto found = nodes_.find(address);
  if (found == nodes_.end()) return;
  nodes_.erase(found);
  lost_.erase(address);
  if (!placement_.unplace_node(address).empty()) want_map();
}

// Unlike an ended node, a lost one keeps its subscriber and its channels: node_served() clears the
// mark if the connection comes back before a map moves them.
void ShardFanout::node_lost(std::string const& address) {
  if (nodes_.count(address) == 0) return;
  lost_.insert(address);
  want_map();
}

void ShardFanout::node_served(std::string const& address) { lost_.erase(address); }

bool ShardFanout::needs_map() const {
  if (closed_) return false;
  if (!waiting_.empty()) return true;
  for (auto const& [channel, ids] : holders_) {
    std::optional<std::string> const where = placement_.where(channel);
    if (!where || lost_.count(*where) != 0) return true;
  }
  return false;
}

void ShardFanout::keep_asking() {
  // want_map() and this timer call each other, one request every kAskSpacing. The check ends that
  // loop once no topic waits and every held channel is at a node that is not lost.
  if (ask_armed_ || !needs_map()) return;
  ask_armed_ = true;
  ask_.expires_after(kAskSpacing);
  std::weak_ptr<ShardFanout*> alive = alive_;
  ask_.async_wait([alive](std::error_code const& ec) {
    auto fanout = alive.lock();
    if (ec || !fanout || !*fanout) return;
    (*fanout)->ask_armed_ = false;
    (*fanout)->want_map();
  });
}

void ShardFanout::resume_reading() {
  for (auto& [address, subscriber] : nodes_) subscriber->resume_reading();
}

void ShardFanout::close() {
  // Set before the handlers run: one that calls add() again is refused at once, so waiting_ does
  // not change under the loop.
  closed_ = true;
  retry_.cancel();
  ask_.cancel();
  for (Waiting& waiting : waiting_)
    waiting.done(Error{ErrorKind::Unknown, std::string(details::kRouterGone)});
  waiting_.clear();
  for (auto& [address, subscriber] : nodes_) subscriber->close();
  nodes_.clear();
  holders_.clear();
}

void ShardFanout::want_map() {
  if (want_map_) want_map_();
  keep_asking();
}

}  // namespace kesta::redis
