// Which arguments of a call are its keys (or, like a shard channel, decide
// its slot), from the command's table entry; and which slot they make.
// No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "redis/commands/command_info.hpp"

namespace kesta::redis {

struct FoundKeys {
  std::vector<std::size_t> positions;  // into the arguments, the name at 0
  // Those of `positions` that are not keys (a shard channel): they decide
  // the slot and keep their names.
  std::vector<std::size_t> not_keys;
  // Some specification could not be followed (SORT's BY, MIGRATE's KEYS):
  // only the server (COMMAND GETKEYS) knows every key.
  bool complete = true;
};

FoundKeys find_keys(CommandInfo const& info, std::vector<std::string> const& args);

struct SlotChoice {
  std::optional<std::uint16_t> slot;  // none: no keys
  // Set when two keys hash apart: the two slots to name.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> conflict;
};

// Works out the one slot of `keys`.
SlotChoice choose_slot(std::vector<std::string_view> const& keys);

// The Cluster-kind details for a conflict.
std::string cross_slot_details(std::uint16_t first, std::uint16_t second);

}  // namespace kesta::redis
