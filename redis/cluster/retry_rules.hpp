// What becomes of a call after its connection was lost or after a reply,
// as pure functions of the call and the limits: the core carries out the
// verdict.
#pragma once

#include <chrono>
#include <variant>

#include "redis/cluster/redirect.hpp"
#include "redis/config.hpp"
#include "redis/wire/reconnect.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

// After a lost connection, for a call that was written.
enum class AfterLost {
  Resend,          // only reads: sent again, ahead of later calls
  Fail,            // with the connection's error
  OutcomeUnknown,  // a write the server may have run: never sent again
};

// `broke_stream`: its reply is the one that made the connection drop.
AfterLost after_lost(Request const& request, bool broke_stream, unsigned max_attempts) noexcept;

namespace verdict {
struct Deliver {};
// Go where the server said (it ran nothing).
struct Follow {
  Redirect to;
};
// Refused for a moment: send again at `at`; `cluster_down` asks for the map.
struct Delay {
  std::chrono::steady_clock::time_point at;
  bool cluster_down = false;
};
}  // namespace verdict

using AfterReply = std::variant<verdict::Deliver, verdict::Follow, verdict::Delay>;

// 10, 20, 40 ... 320 ms: a failover takes about a second.
inline std::chrono::milliseconds transient_backoff(unsigned tries) noexcept {
  return std::chrono::milliseconds(10 << (tries < 5u ? tries : 5u));
}

// For a cluster call, from its replies and its routing so far.
AfterReply after_reply(Request const& request, unsigned max_redirections,
                       std::chrono::steady_clock::time_point now);

}  // namespace kesta::redis
