// Calls the core holds back: pending (waiting for their node, in order)
// and delayed (refused for a moment, each with the time to send it again).
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "redis/error.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class RequestQueues {
 public:
  using Time = std::chrono::steady_clock::time_point;

  void park(RequestPtr request);
  // Ahead of everything parked: calls sent again after a lost connection.
  void park_first(RequestPtr request);
  void delay(RequestPtr request, Time at);

  bool has_pending() const noexcept { return !pending_.empty(); }
  // The earliest deadline among the pending; max() when none.
  Time earliest_deadline() const noexcept { return earliest_; }
  // The earliest delayed call; max() when none.
  Time next_delayed() const noexcept;

  // Every pending call, in order; the queue is left empty.
  std::deque<RequestPtr> take_pending();
  // The delayed calls due by `now`, in the order they were delayed.
  std::vector<RequestPtr> take_due(Time now);
  // Fails every call held, pending first.
  void fail_all(Error const& why);

 private:
  struct Delayed {
    Time at;
    RequestPtr request;
  };

  std::deque<RequestPtr> pending_;
  Time earliest_ = Time::max();
  std::vector<Delayed> delayed_;
};

}  // namespace kesta::redis
