// A call's routing: where it goes next and how it fared on the way. Only
// the router core reads or writes it (for a call on a blocking connection,
// the blocking connections do); the call carries it while it visits a
// connection, so that it comes back with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kesta::redis {

struct Route {
  // Set by an ASK redirection: the next attempt goes to this node, after
  // ASKING, whose reply is dropped.
  std::optional<std::string> target;
  // Cluster calls wait for their slot or for a cluster in transition until
  // then (set on submission).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  unsigned redirections = 0;
  unsigned transient_tries = 0;  // TRYAGAIN, CLUSTERDOWN, LOADING so far
};

}  // namespace kesta::redis
