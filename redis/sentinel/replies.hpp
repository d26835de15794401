// What sentinels and data nodes answer, read into plain values: the master's
// address, the other sentinels, the replicas, a node's role, and the
// +switch-master announcement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/config.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// SENTINEL get-master-addr-by-name: a node, or none when the name is
// unknown to that sentinel (a nil reply).
Result<std::optional<Node>> parse_master_address(Value const& reply);

// SENTINEL sentinels / SENTINEL replicas: the listed nodes. For replicas,
// only those the sentinel sees as healthy (not down, not disconnected).
std::vector<Node> parse_sentinels(Value const& reply);
std::vector<Node> parse_healthy_replicas(Value const& reply);

// ROLE: "master", "slave" (replicas and, on some servers, "replica"), or
// whatever else the node said.
enum class NodeRole { Master, Replica, Other };
NodeRole parse_role(Value const& reply);

// A +switch-master message for `name`: the new master's address. Anything
// else (another name, a subscription confirmation) gives none.
std::optional<Node> parse_switch_master(Value const& message, std::string_view name);

}  // namespace kesta::redis
