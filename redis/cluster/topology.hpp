// The kind of deployment, as a policy: where the router begins, how long a
// call may wait for its node, which node serves a call, and what a lost
// node means. The rest of the core asks it and never looks at the kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "redis/cluster/node_table.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/config.hpp"
#include "redis/result.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class SlotMapState;

class Topology {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // How long a cluster call may wait for its slot to be served again (a
  // failover, a refresh) or for a cluster in transition, from its issue.
  static constexpr std::chrono::milliseconds kClusterWait{10000};

  static std::unique_ptr<Topology> make(Config const& config);
  virtual ~Topology() = default;

  // Nothing to connect to, or the node to connect first; none: the slot map
  // is asked for first.
  virtual Result<std::optional<Node>> first_node() const = 0;
  // How long a call may wait for its node; none: as long as it takes.
  virtual std::optional<Time> call_deadline(Time now) const = 0;
  // Whether calls carry their slot for routing.
  virtual bool routes_by_slot() const noexcept = 0;
  // Whether a batch goes as one request per command (each to its own node)
  // rather than as one request. Asked on the caller's thread: const, and
  // reads nothing that changes.
  virtual bool splits_batch(bool blocking) const noexcept = 0;

  struct Routed {
    std::optional<NodeId> id;        // none: no node serves it yet (a gap in the map)
    bool connect_on_demand = false;  // a node not connected is connected for it
  };
  // `now` tells which connections that went down may be tried again.
  virtual Routed route(Request const& request, NodeTable& nodes, Time now = {}) = 0;

  // Whether losing its one node means the deployment is gone (reconnected as
  // a whole, within the reconnect limit), rather than slots that moved.
  virtual bool node_is_deployment() const noexcept = 0;
  // The slot map and its refreshes; null where there is none.
  virtual SlotMapState* slot_map() noexcept { return nullptr; }
};

// A cluster's slot map as the router keeps it: the seeds, the owners with
// their node ids, and which event set each slot last, so that a MOVED newer
// than the start of a refresh survives that refresh's answer.
class SlotMapState {
 public:
  explicit SlotMapState(std::vector<Node> seeds);

  SlotMap const& slots() const noexcept { return slots_; }
  std::vector<Node> const& seeds() const noexcept { return seeds_; }
  // The node of the master that owns `slot`, without building its address.
  std::optional<NodeId> owner_id(std::uint16_t slot, NodeTable& nodes);
  // The nodes of that master's replicas, as the map names them.
  std::vector<NodeId> const& replica_ids(std::uint16_t slot, NodeTable& nodes);
  std::uint64_t stamp() const noexcept { return stamp_; }
  void moved(std::uint16_t slot, Node const& owner);
  // An answer asked for at `asked_at` (a stamp) becomes the map.
  void take(SlotMap fresh, std::uint64_t asked_at);
  // The known masters then the seeds: who a discovery asks.
  std::vector<Node> candidates() const;
  // The owner of `slot` as the map names it now, for a thread other than the
  // router's (an observer's); the router's own reads take no lock.
  SlotOwner owner_seen_elsewhere(std::uint16_t slot) const;

 private:
  std::vector<Node> seeds_;
  // Held by the router while it changes slots_, and by readers elsewhere.
  mutable std::mutex shared_;
  SlotMap slots_;
  std::vector<NodeId> master_ids_;                               // by place in slots_.masters()
  std::vector<std::optional<std::vector<NodeId>>> replica_ids_;  // the same, made when asked
  std::vector<std::uint64_t> slot_stamp_;
  std::uint64_t stamp_ = 0;
};

}  // namespace kesta::redis
