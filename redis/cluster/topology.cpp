/*
 * Gives the router one set of answers for three deployments: a single server, a cluster, and a
 * node found through sentinels. Topology::make picks the class from the config. The two
 * single-node kinds send every request to one fixed node and never ask for a connection on demand,
 * while Cluster looks the node up through SlotMapState and does. SlotMapState turns slots into
 * node ids, cached by master index; moved() changes one slot, take() replaces the map, and both
 * lock out readers on other threads.
 */
#include "redis/cluster/topology.hpp"

#include <string>

namespace kesta::redis {

namespace {

class SingleServer final : public Topology {
 public:
  explicit SingleServer(Node node) : node_(std::move(node)) {}

  Result<std::optional<Node>> first_node() const override { return std::optional<Node>(node_); }
  std::optional<Time> call_deadline(Time) const override { return std::nullopt; }
  bool routes_by_slot() const noexcept override { return false; }
  // One request of all its commands, unless one blocks: that one must not
  // hold up the others.
  bool splits_batch(bool blocking) const noexcept override { return blocking; }
  Routed route(Request const&, NodeTable& nodes, Time) override {
    // Its node is reconnected by the reconnect policy, never on demand.
    return {nodes.id_for(node_), false};
  }
  bool node_is_deployment() const noexcept override { return true; }

 private:
  Node node_;
};

class Cluster final : public Topology {
 public:
  Cluster(std::vector<Node> seeds, bool read_from_replicas)
      : map_(std::move(seeds)), read_from_replicas_(read_from_replicas) {}

  Result<std::optional<Node>> first_node() const override {
    if (map_.seeds().empty()) return Error{ErrorKind::Config, "The cluster node list is empty."};
    // A success holding no node, unlike the error above: the slot map has to be asked for first.
    return std::optional<Node>();
  }
  std::optional<Time> call_deadline(Time now) const override { return now + kClusterWait; }
  bool routes_by_slot() const noexcept override { return true; }
  bool splits_batch(bool) const noexcept override { return true; }
  Routed route(Request const& request, NodeTable& nodes, Time now) override;
  bool node_is_deployment() const noexcept override { return false; }
  SlotMapState* slot_map() noexcept override { return &map_; }

 private:
  // A replica of the slot's master to read from, in turn; none while none
  // is up (connected, or not tried yet) and willing.
  std::optional<NodeId> replica_for(Request const& request, NodeTable& nodes, Time now);

  SlotMapState map_;
  bool read_from_replicas_;
  std::size_t turn_ = 0;
};

std::optional<NodeId> Cluster::replica_for(Request const& request, NodeTable& nodes, Time now) {
  // Only a caller's read-only command with a slot may go to a replica; one sent with asking set
  // must reach the node it was directed to.
  if (!read_from_replicas_ || !request.read_only || !request.slot || request.asking ||
      request.purpose != Request::Purpose::Call)
    return std::nullopt;
  std::vector<NodeId> const& replicas = map_.replica_ids(*request.slot, nodes);
  for (std::size_t tried = 0; tried < replicas.size(); ++tried) {
    // turn_ carries on between calls, which spreads the reads. With 3 replicas and turn_ at 4, the
    // places tried are 1, 2, 0, so each is looked at once before giving up and leaving the read to
    // the master.
    NodeId const id = replicas[turn_++ % replicas.size()];
    NodeTable::Entry const& node = nodes[id];
    NodeTable::Link const& link = node.link();
    // The map may still list as a replica a node since marked master; that one is passed over too.
    if (node.master || node.reads_refused || link.silent || link.retiring) continue;
    bool const usable = link.state == NodeTable::State::Open ||
                        link.state == NodeTable::State::Closed ||
                        (link.state == NodeTable::State::Down && now >= link.retry_at);
    if (usable) return id;
  }
  return std::nullopt;
}

Topology::Routed Cluster::route(Request const& request, NodeTable& nodes, Time now) {
  std::optional<NodeId> id;
  // An explicit target outranks the slot map and the replicas.
  if (request.route.target) {
    id = nodes.id_for_address(*request.route.target);
  } else if (auto replica = replica_for(request, nodes, now)) {
    id = replica;
  } else {
    // A keyless request borrows slot 0, so it goes to that slot's master while there is one.
    id = map_.owner_id(request.slot ? *request.slot : 0, nodes);
  }
  // Keyless, and slot 0 has no master: any open node serves.
  if (!id && !request.slot && !request.route.target) id = nodes.first_open();
  return {id, true};
}

// One node, whose address the driver asks the sentinels for on every
// connect: the core knows it by an empty node.
class BehindSentinels final : public Topology {
 public:
  // Calls wait unwritten for a node up to the command timeout when one is
  // set (its own timer fails them), and up to this otherwise.
  static constexpr std::chrono::milliseconds kWait{10000};

  explicit BehindSentinels(bool timed) : timed_(timed) {}

  // first_node() and route() must use the same empty node, so that both lead to one entry in the
  // node table.
  Result<std::optional<Node>> first_node() const override { return std::optional<Node>(Node{}); }
  std::optional<Time> call_deadline(Time now) const override {
    if (timed_) return std::nullopt;
    return now + kWait;
  }
  bool routes_by_slot() const noexcept override { return false; }
  bool splits_batch(bool blocking) const noexcept override { return blocking; }
  Routed route(Request const&, NodeTable& nodes, Time) override {
    return {nodes.id_for(Node{}), false};
  }
  bool node_is_deployment() const noexcept override { return true; }

 private:
  bool timed_;
};

}  // namespace

std::unique_ptr<Topology> Topology::make(Config const& config) {
  if (auto const* clustered = std::get_if<Clustered>(&config.server)) {
    return std::make_unique<Cluster>(clustered->nodes, config.read_from_replicas);
  }
  if (auto const* single = std::get_if<Centralized>(&config.server)) {
    return std::make_unique<SingleServer>(single->node);
  }
  // What is neither clustered nor centralized is behind sentinels; a command timeout of zero
  // counts as none set, so calls get the kWait deadline.
  return std::make_unique<BehindSentinels>(config.command_timeout.count() > 0);
}

// Every slot starts at stamp 0, as stamp_ does, so the first answer overrides them all unless a
// move came in between.
SlotMapState::SlotMapState(std::vector<Node> seeds)
    : seeds_(std::move(seeds)), slot_stamp_(kSlotCount, 0) {}

std::optional<NodeId> SlotMapState::owner_id(std::uint16_t slot, NodeTable& nodes) {
  std::optional<std::size_t> const index = slots_.owner_index(slot);
  if (!index) return std::nullopt;
  // Ids are filled in order up to the one wanted: with an empty cache, index 2 looks up masters 0,
  // 1 and 2. Place in master_ids_ thus always equals place in masters().
  while (master_ids_.size() <= *index) {
    master_ids_.push_back(nodes.id_for(slots_.masters()[master_ids_.size()]));
  }
  return master_ids_[*index];
}

// An unset entry means not looked up yet, while an empty list means a master without replicas. The
// reference returned holds only until take() clears the cache or a later call grows it.
std::vector<NodeId> const& SlotMapState::replica_ids(std::uint16_t slot, NodeTable& nodes) {
  static std::vector<NodeId> const none;
  std::optional<std::size_t> const index = slots_.owner_index(slot);
  if (!index) return none;
  if (replica_ids_.size() <= *index) replica_ids_.resize(*index + 1);
  std::optional<std::vector<NodeId>>& ids = replica_ids_[*index];
  if (!ids) {
    ids.emplace();
    for (Node const& replica : slots_.replicas_of(*index)) ids->push_back(nodes.id_for(replica));
  }
  return *ids;
}

// The cached ids stay valid, because assign() either reuses a master's index or appends a new one.
// The slot must be below kSlotCount, as it indexes slot_stamp_ directly.
void SlotMapState::moved(std::uint16_t slot, Node const& owner) {
  std::lock_guard<std::mutex> const hold(shared_);
  slots_.assign(slot, owner);
  slot_stamp_[slot] = ++stamp_;
}

void SlotMapState::take(SlotMap fresh, std::uint64_t asked_at) {
  // A MOVED that came after this refresh was asked for is newer than it.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    // With asked_at 4, a slot stamped 5 keeps its present owner and one stamped 4 takes the
    // answer's.
    if (slot_stamp_[slot] <= asked_at) continue;
    if (Node const* owner = slots_.owner(static_cast<std::uint16_t>(slot))) {
      fresh.assign(static_cast<std::uint16_t>(slot), *owner);
    }
  }
  {
    // Only the replacement needs the lock: the reads above are on the router's thread, the only
    // one that changes slots_.
    std::lock_guard<std::mutex> const hold(shared_);
    slots_ = std::move(fresh);
  }
  // The new map numbers its masters afresh, so ids cached under the old indexes would name the
  // wrong nodes.
  master_ids_.clear();
  replica_ids_.clear();
}

// The owner is copied out under the lock, since a pointer into the map could dangle after the next
// take().
SlotOwner SlotMapState::owner_seen_elsewhere(std::uint16_t slot) const {
  std::lock_guard<std::mutex> const hold(shared_);
  SlotOwner seen;
  if (Node const* owner = slots_.owner(slot)) seen.master = *owner;
  seen.masters = slots_.masters().size();
  return seen;
}

// Masters come first, being the more recent knowledge; a seed that is also a master is listed
// twice.
std::vector<Node> SlotMapState::candidates() const {
  std::vector<Node> nodes;
  for (Node const& master : slots_.masters()) nodes.push_back(master);
  for (Node const& seed : seeds_) nodes.push_back(seed);
  return nodes;
}

}  // namespace kesta::redis
