// The asio side of finding a node through the sentinels: carries out the
// resolver's steps on connections of their own, each within the connect
// timeout, and hands back the probed node's connection, open and checked.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "redis/config.hpp"
#include "redis/result.hpp"
#include "redis/sentinel/round.hpp"
#include "redis/unique_function.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class Connection;

struct SentinelLookup {
  std::chrono::milliseconds limit{0};  // for connecting and for each answer
  // Makes a connection to a sentinel or to a data node, and registers it so
  // that a stop can close it.
  UniqueFunction<std::shared_ptr<Connection>(Node const&)> make_sentinel;
  UniqueFunction<std::shared_ptr<Connection>(Node const&)> make_node;
  // True once the client stopped: nothing more is tried.
  UniqueFunction<bool()> cancelled;
};

// One round: the serving node's connection, or why none was found.
asio::awaitable<Result<std::shared_ptr<Connection>>> find_through_sentinels(SentinelRound& round,
                                                                            SentinelLookup& lookup);

// One request answered on a connection not serving yet, within `limit`
// (0: none); the connection is closed when the limit runs out.
asio::awaitable<Result<std::vector<Value>>> timed_round_trip(std::shared_ptr<Connection> connection,
                                                             RequestPtr request,
                                                             std::chrono::milliseconds limit);

}  // namespace kesta::redis
