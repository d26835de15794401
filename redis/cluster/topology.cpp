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
  Routed route(Request const&, NodeTable& nodes) override {
    // Its node is reconnected by the reconnect policy, never on demand.
    return {nodes.id_for(node_), false};
  }
  bool node_is_deployment() const noexcept override { return true; }

 private:
  Node node_;
};

class Cluster final : public Topology {
 public:
  explicit Cluster(std::vector<Node> seeds) : map_(std::move(seeds)) {}

  Result<std::optional<Node>> first_node() const override {
    if (map_.seeds().empty()) return Error{ErrorKind::Config, "The cluster node list is empty."};
    return std::optional<Node>();
  }
  std::optional<Time> call_deadline(Time now) const override { return now + kClusterWait; }
  bool routes_by_slot() const noexcept override { return true; }
  bool splits_batch(bool) const noexcept override { return true; }
  Routed route(Request const& request, NodeTable& nodes) override;
  bool node_is_deployment() const noexcept override { return false; }
  SlotMapState* slot_map() noexcept override { return &map_; }

 private:
  SlotMapState map_;
};

Topology::Routed Cluster::route(Request const& request, NodeTable& nodes) {
  std::optional<NodeId> id;
  if (request.route.target) {
    id = nodes.id_for_address(*request.route.target);
  } else {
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

  Result<std::optional<Node>> first_node() const override { return std::optional<Node>(Node{}); }
  std::optional<Time> call_deadline(Time now) const override {
    if (timed_) return std::nullopt;
    return now + kWait;
  }
  bool routes_by_slot() const noexcept override { return false; }
  bool splits_batch(bool blocking) const noexcept override { return blocking; }
  Routed route(Request const&, NodeTable& nodes) override { return {nodes.id_for(Node{}), false}; }
  bool node_is_deployment() const noexcept override { return true; }

 private:
  bool timed_;
};

}  // namespace

std::unique_ptr<Topology> Topology::make(Config const& config) {
  if (auto const* clustered = std::get_if<Clustered>(&config.server)) {
    return std::make_unique<Cluster>(clustered->nodes);
  }
  if (auto const* single = std::get_if<Centralized>(&config.server)) {
    return std::make_unique<SingleServer>(single->node);
  }
  return std::make_unique<BehindSentinels>(config.command_timeout.count() > 0);
}

SlotMapState::SlotMapState(std::vector<Node> seeds)
    : seeds_(std::move(seeds)), slot_stamp_(kSlotCount, 0) {}

std::optional<NodeId> SlotMapState::owner_id(std::uint16_t slot, NodeTable& nodes) {
  std::optional<std::size_t> const index = slots_.owner_index(slot);
  if (!index) return std::nullopt;
  while (master_ids_.size() <= *index) {
    master_ids_.push_back(nodes.id_for(slots_.masters()[master_ids_.size()]));
  }
  return master_ids_[*index];
}

void SlotMapState::moved(std::uint16_t slot, Node const& owner) {
  std::lock_guard<std::mutex> const hold(shared_);
  slots_.assign(slot, owner);
  slot_stamp_[slot] = ++stamp_;
}

void SlotMapState::take(SlotMap fresh, std::uint64_t asked_at) {
  // A MOVED that came after this refresh was asked for is newer than it.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (slot_stamp_[slot] <= asked_at) continue;
    if (Node const* owner = slots_.owner(static_cast<std::uint16_t>(slot))) {
      fresh.assign(static_cast<std::uint16_t>(slot), *owner);
    }
  }
  {
    std::lock_guard<std::mutex> const hold(shared_);
    slots_ = std::move(fresh);
  }
  master_ids_.clear();
}

SlotOwner SlotMapState::owner_seen_elsewhere(std::uint16_t slot) const {
  std::lock_guard<std::mutex> const hold(shared_);
  SlotOwner seen;
  if (Node const* owner = slots_.owner(slot)) seen.master = *owner;
  seen.masters = slots_.masters().size();
  return seen;
}

std::vector<Node> SlotMapState::candidates() const {
  std::vector<Node> nodes;
  for (Node const& master : slots_.masters()) nodes.push_back(master);
  for (Node const& seed : seeds_) nodes.push_back(seed);
  return nodes;
}

}  // namespace kesta::redis
