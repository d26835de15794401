// The slot map a node gives in its CLUSTER SLOTS reply, without I/O.
#pragma once

#include <vector>

#include "redis/cluster/slot_map.hpp"
#include "redis/config.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// Reads a CLUSTER SLOTS reply. An empty host means the host that was asked.
Result<std::vector<SlotRange>> parse_cluster_slots(Value const& reply, Node const& asked);

}  // namespace kesta::redis
