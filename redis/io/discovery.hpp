// Slot discovery: CLUSTER SLOTS asked of each candidate node in turn, on a
// connection of its own, and its reply read into slot ranges.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/cluster/slot_map.hpp"
#include "redis/cluster/slots_reply.hpp"
#include "redis/config.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

class Connection;

struct Discovered {
  std::vector<SlotRange> ranges;
  Node asked;                              // the node that answered
  std::shared_ptr<Connection> connection;  // still open, handshake done
};

struct DiscoveryPlan {
  std::vector<Node> candidates;        // asked in this order
  std::chrono::milliseconds limit{0};  // for connecting and for the answer, each
  // Makes a connection, and registers it so that a stop can close it.
  UniqueFunction<std::shared_ptr<Connection>(Node const&)> make;
  // True once the client stopped: nothing more is tried.
  UniqueFunction<bool()> cancelled;
};

// The first candidate that answers with a non-empty map. A refused login or
// database ends the search at once: every node would refuse it alike.
asio::awaitable<Result<Discovered>> discover(DiscoveryPlan plan);

}  // namespace kesta::redis
