// What a client tells its owner about its connections: one ready, one lost,
// a reconnection about to be tried, the client stopping for good, a cluster
// map that changed. Reported through one observer, on the client's own
// threads; none is made when nobody observes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis/error.hpp"
#include "redis/wire/connection_role.hpp"

namespace kesta::redis {

struct ClientEvent {
  enum class Type : std::uint8_t { Connect, Disconnect, Reconnecting, Stop, Topology };
  Type type = Type::Connect;
  std::string address;  // "host:port"; empty for Stop and Topology
  ConnectionRole role = ConnectionRole::Command;
  std::optional<Error> error;  // Disconnect: what was lost; Stop: what later calls get
  // Reconnecting: what failed the last attempt or lost the connection; Stop:
  // the last of those when the reconnection gave up.
  std::optional<Error> cause;
  unsigned attempt = 0;                // Reconnecting: 1 for the first attempt after a loss
  std::chrono::milliseconds delay{0};  // Reconnecting: the wait before it
  std::size_t masters = 0;             // Topology: masters in the map now
};

class ClientObserver {
 public:
  virtual ~ClientObserver() = default;
  // Any thread; must not block, and must not call back into the client.
  virtual void notify(ClientEvent event) noexcept = 0;
};

using ClientObserverPtr = std::shared_ptr<ClientObserver>;

// Reports `event` when there is an observer; `make` builds it only then.
template <class Make>
void report(ClientObserverPtr const& observer, Make&& make) {
  if (observer) observer->notify(make());
}

}  // namespace kesta::redis
