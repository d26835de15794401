/*
 * Keeps the times and flags of slot-map refreshes. A refresh runs from begin() through asking() or
 * probing() to end(); only asking() sets a deadline, so a discovery never times out here. A
 * refresh wanted meanwhile survives end(), since only begin() clears the wish.
 */
#include "redis/cluster/refresh_scheduler.hpp"

#include <algorithm>

namespace kesta::redis {

void RefreshScheduler::begin(Time now, std::uint64_t stamp) noexcept {
  wanted_ = false;
  in_flight_ = true;
  started_ = now;
  stamp_ = stamp;
  ++count_;
}

void RefreshScheduler::asking(RequestPtr request, Time now) {
  request_ = std::move(request);
  deadline_ = now + kSilentRefresh;
}

void RefreshScheduler::probing() {
  request_.reset();
  deadline_ = Time::max();
}

void RefreshScheduler::end() noexcept {
  in_flight_ = false;
  request_.reset();
}

bool RefreshScheduler::follow_up_due(Time now) noexcept {
  if (now < follow_up_at_) return false;
  // Disarmed once reported, so one change leads to one follow-up.
  follow_up_at_ = Time::max();
  return true;
}

// The first map never counts as changed, having nothing to compare with.
bool RefreshScheduler::took_answer(SlotMap const& fresh, Time now) {
  bool const changed = have_map_ && !fresh.same_owners(last_answer_);
  follow_up_at_ = changed ? now + kFollowUp : Time::max();
  last_answer_ = fresh;
  have_map_ = true;
  return changed;
}

RefreshScheduler::Time RefreshScheduler::next_wake() const noexcept {
  Time wake = follow_up_at_;
  if (in_flight_ && request_) wake = std::min(wake, deadline_);
  if (wanted_ && !in_flight_) wake = std::min(wake, started_ + kSpacing);
  return wake;
}

}  // namespace kesta::redis
