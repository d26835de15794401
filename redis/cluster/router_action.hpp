// What the router core asks its driver to do, one kind per type.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "redis/cluster/slot_map.hpp"
#include "redis/wire/connection_role.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

using NodeId = std::uint32_t;

namespace action {

// Open `node` (handshake included) as `id`, then opened() or open_failed().
struct Connect {
  NodeId id = 0;
  Node node;
  ConnectionRole role = ConnectionRole::Command;
  // A replica that serves reads: READONLY goes with the handshake.
  bool replica_reads = false;
};
// Hand `request` to the connection of `id`.
struct Send {
  NodeId id = 0;
  RequestPtr request;
  ConnectionRole role = ConnectionRole::Command;
};
// Close the connection of `id`; lost() follows.
struct Close {
  NodeId id = 0;
  ConnectionRole role = ConnectionRole::Command;
};
// Ask `nodes` in turn for the slot map: discovered() or discovery_failed().
struct Discover {
  std::vector<Node> nodes;
};
// The discovery's probe serves on as the command connection of `id`.
struct KeepProbe {
  NodeId id = 0;
};
// The discovery's probe is closed.
struct DropProbe {};
// Answer `request` with a timeout once `limit` has passed, unless it is
// answered first.
struct StartDeadline {
  RequestPtr request;
  std::chrono::milliseconds limit{0};
};
// Close everything; no event follows.
struct Stop {};

}  // namespace action

using Action =
    std::variant<action::Connect, action::Send, action::Close, action::Discover, action::KeepProbe,
                 action::DropProbe, action::StartDeadline, action::Stop>;

}  // namespace kesta::redis
