/*
 * Maps each held channel to the address it is subscribed at, or to nothing while it has no place.
 * Callers hold a channel first, then record where it goes; plan() compares these addresses with a
 * slot map and returns the differences without changing anything, so the caller must record each
 * move it carries out.
 */
#include "redis/pubsub/shard_placement.hpp"

#include "redis/command.hpp"

namespace kesta::redis {

std::optional<Node> ShardPlacement::owner(SlotMap const& map, std::string_view channel) {
  Node const* master = map.owner(key_slot(channel));
  if (master == nullptr) return std::nullopt;
  return *master;
}

// Holding a channel again keeps the address it already has.
void ShardPlacement::hold(std::string const& channel) { at_.try_emplace(channel); }

void ShardPlacement::placed(std::string const& channel, std::string address) {
  auto found = at_.find(channel);
  // A channel released in the meantime is not brought back by a late placement.
  if (found != at_.end()) found->second = std::move(address);
}

void ShardPlacement::unplaced(std::string const& channel) {
  auto found = at_.find(channel);
  if (found != at_.end()) found->second.reset();
}

std::vector<std::string> ShardPlacement::unplace_node(std::string const& address) {
  std::vector<std::string> channels;
  for (auto& [channel, at] : at_) {
    if (at && *at == address) {
      at.reset();
      channels.push_back(channel);
    }
  }
  return channels;
}

void ShardPlacement::release(std::string const& channel) { at_.erase(channel); }

std::optional<std::string> ShardPlacement::where(std::string const& channel) const {
  auto found = at_.find(channel);
  if (found == at_.end()) return std::nullopt;
  return found->second;
}

ShardPlacement::Plan ShardPlacement::plan(SlotMap const& map) const {
  Plan plan;
  for (auto const& [channel, at] : at_) {
    std::uint16_t const slot = key_slot(channel);
    std::string const* address = map.owner_address(slot);
    if (address == nullptr) {
      plan.unserved.push_back(channel);
      continue;
    }
    // Compared by address, so a channel already at its slot's master causes no traffic.
    if (at && *at == *address) continue;
    plan.moves.push_back({channel, at, *map.owner(slot)});
  }
  return plan;
}

}  // namespace kesta::redis
