/*
 * Stores for each slot a small index into a list of distinct masters, so a lookup is one array
 * read and an address is built once, when its master is first seen. A master enters only through
 * index_of, which grows masters_, addresses_ and replicas_ together, so one index fits all three.
 * Assigning a slot never removes a master, even one left with no slots.
 */
#include "redis/cluster/slot_map.hpp"

#include <memory>

namespace kesta::redis {

namespace {

bool same_node(Node const& a, Node const& b) {
  return a.port == b.port && (a.host && b.host ? *a.host == *b.host : a.host == b.host);
}

}  // namespace

SlotMap::SlotMap() { owner_.fill(kNone); }

SlotMap::SlotMap(std::vector<SlotRange> const& ranges) : SlotMap() {
  for (SlotRange const& range : ranges) {
    auto const index = static_cast<std::uint16_t>(index_of(range.master));
    // A master with several ranges appears in each; its first non-empty replica list is kept.
    if (replicas_[index].empty()) replicas_[index] = range.replicas;
    // Both ends are inclusive, and last must be below kSlotCount, as parse_cluster_slots ensures.
    for (std::size_t slot = range.first; slot <= range.last; ++slot) owner_[slot] = index;
  }
}

std::size_t SlotMap::index_of(Node const& master) {
  for (std::size_t i = 0; i < masters_.size(); ++i) {
    if (same_node(masters_[i], master)) return i;
  }
  masters_.push_back(master);
  addresses_.push_back(node_address(master));
  replicas_.emplace_back();
  return masters_.size() - 1;
}

std::string const* SlotMap::owner_address(std::uint16_t slot) const noexcept {
  if (slot >= kSlotCount || owner_[slot] == kNone) return nullptr;
  return &addresses_[owner_[slot]];
}

Node const* SlotMap::owner(std::uint16_t slot) const noexcept {
  if (slot >= kSlotCount || owner_[slot] == kNone) return nullptr;
  return &masters_[owner_[slot]];
}

bool SlotMap::same_owners(SlotMap const& other) const noexcept {
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    std::uint16_t const mine = owner_[slot];
    std::uint16_t const theirs = other.owner_[slot];
    if (mine == kNone || theirs == kNone) {
      if (mine != theirs) return false;
      continue;
    }
    // Indexes follow the order of first sight, so one master may be 0 here and 2 there: compare
    // nodes.
    if (!same_node(masters_[mine], other.masters_[theirs])) return false;
  }
  return true;
}

void SlotMap::assign(std::uint16_t slot, Node const& master) {
  if (slot >= kSlotCount) return;
  owner_[slot] = static_cast<std::uint16_t>(index_of(master));
}

}  // namespace kesta::redis
