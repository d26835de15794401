// How a client's connections reach the sentinels: their own credentials
// and TLS.
#pragma once

#include <chrono>
#include <optional>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/io/connection.hpp"

namespace kesta::redis {

struct SentinelAccess {
  Handshake handshake;
  ConnectionOptions options;
  std::optional<Error> tls_error;  // settings that could not be made fail every round
};

// Over RESP2, so that a subscription's messages come as replies.
SentinelAccess sentinel_access(Sentinel const& deployment, std::chrono::milliseconds keep_alive);

}  // namespace kesta::redis
