// Which master serves each of the 16384 hash slots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "redis/config.hpp"

namespace kesta::redis {

inline constexpr std::size_t kSlotCount = 16384;

struct SlotRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  Node master;
  std::vector<Node> replicas = {};
};

// What a slot map says of one slot, for a reader on another thread: its
// master (none when nobody serves it) and how many masters there are.
struct SlotOwner {
  std::optional<Node> master;
  std::size_t masters = 0;
};

class SlotMap {
 public:
  SlotMap();
  explicit SlotMap(std::vector<SlotRange> const& ranges);

  // The master of `slot`, or null when no node serves it.
  Node const* owner(std::uint16_t slot) const noexcept;
  // Its place in masters(), or none.
  std::optional<std::size_t> owner_index(std::uint16_t slot) const noexcept {
    if (slot >= kSlotCount || owner_[slot] == kNone) return std::nullopt;
    return owner_[slot];
  }
  // Its "host:port", the key of its connection.
  std::string const* owner_address(std::uint16_t slot) const noexcept;
  void assign(std::uint16_t slot, Node const& master);
  // Every master once, in the order first seen.
  std::vector<Node> const& masters() const noexcept { return masters_; }
  // The replicas the map names for the master at `index` of masters().
  std::vector<Node> const& replicas_of(std::size_t index) const noexcept {
    static std::vector<Node> const none;
    return index < replicas_.size() ? replicas_[index] : none;
  }
  bool empty() const noexcept { return masters_.empty(); }
  // Whether every slot has the same master (or none) in both.
  bool same_owners(SlotMap const& other) const noexcept;

 private:
  std::size_t index_of(Node const& master);

  static constexpr std::uint16_t kNone = 0xffff;
  std::vector<Node> masters_;
  std::vector<std::string> addresses_;
  std::vector<std::vector<Node>> replicas_;  // by master index
  std::array<std::uint16_t, kSlotCount> owner_;
};

}  // namespace kesta::redis
