// Blocking calls behind sentinels that have no master to go to: made
// between connections, or lost with the old master. They wait for the next
// master, without I/O: the router says when one serves and asks what is due.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "redis/error.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class ParkedCalls {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // A call lost while the command connection still serves the node it was
  // lost from (that connection alone dropped) goes back there after this
  // long, unless the sentinels name a node first.
  static constexpr std::chrono::milliseconds kGrace{1000};
  // How long a call waits for a master without a command timeout, and how
  // often the parked calls are looked at.
  static constexpr std::chrono::milliseconds kLimit{10000};
  static constexpr std::chrono::milliseconds kTick{100};

  // The wait allowed: the command timeout, or kLimit without one.
  static std::chrono::milliseconds limit(std::chrono::milliseconds command_timeout) noexcept {
    return command_timeout.count() > 0 ? command_timeout : kLimit;
  }
  // What a call that waited in vain fails with.
  static Error unserved(bool master, std::chrono::milliseconds command_timeout);

  // Whether a call goes out at once: a master serves (`serving`, its
  // address) and it is not the one the call was lost from.
  static bool goes_now(std::optional<std::string> const& serving,
                       std::optional<std::string> const& lost_from);

  void park(RequestPtr request, std::optional<std::string> lost_from, Time now,
            std::chrono::milliseconds limit);

  struct Due {
    std::vector<RequestPtr> send;     // to the master that serves
    std::vector<RequestPtr> expired;  // no master in time
  };
  // `served`: a master serves now. Calls answered meanwhile are dropped.
  Due due(Time now, bool served);
  // Every call still open, for a master just named (or a stop).
  std::vector<RequestPtr> take_all();
  bool empty() const noexcept { return calls_.empty(); }

 private:
  struct Call {
    RequestPtr request;
    Time grace_until;
    Time deadline;
  };
  std::vector<Call> calls_;
};

}  // namespace kesta::redis
