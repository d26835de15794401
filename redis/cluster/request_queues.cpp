/*
 * Holds calls back in two stores: an ordered queue with a cached earliest deadline, which parking
 * can only lower and taking the whole queue resets, and an unsorted list of delayed calls, scanned
 * for their times.
 */
#include "redis/cluster/request_queues.hpp"

#include <algorithm>

namespace kesta::redis {

void RequestQueues::park(RequestPtr request) {
  if (request->route.deadline) earliest_ = std::min(earliest_, *request->route.deadline);
  pending_.push_back(std::move(request));
}

void RequestQueues::park_first(RequestPtr request) {
  if (request->route.deadline) earliest_ = std::min(earliest_, *request->route.deadline);
  pending_.push_front(std::move(request));
}

void RequestQueues::delay(RequestPtr request, Time at) {
  delayed_.push_back({at, std::move(request)});
}

RequestQueues::Time RequestQueues::next_delayed() const noexcept {
  Time next = Time::max();
  for (Delayed const& entry : delayed_) next = std::min(next, entry.at);
  return next;
}

std::deque<RequestPtr> RequestQueues::take_pending() {
  std::deque<RequestPtr> taken = std::move(pending_);
  // A moved-from deque has unspecified contents; clearing it guarantees the empty queue.
  pending_.clear();
  earliest_ = Time::max();
  return taken;
}

std::vector<RequestPtr> RequestQueues::take_due(Time now) {
  std::vector<RequestPtr> due;
  if (delayed_.empty()) return due;
  std::erase_if(delayed_, [&](Delayed& entry) {
    // With `now` at 50 ms, entries at 40 and 50 go and 60 stays.
    if (entry.at > now) return false;
    due.push_back(std::move(entry.request));
    return true;
  });
  return due;
}

void RequestQueues::fail_all(Error const& why) {
  for (RequestPtr& request : take_pending()) request->finish(why);
  // Moved out first, so a call delayed while these finish lands in the member, not in the vector
  // being walked.
  std::vector<Delayed> delayed = std::move(delayed_);
  delayed_.clear();
  for (Delayed& entry : delayed) entry.request->finish(why);
}

}  // namespace kesta::redis
