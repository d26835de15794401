// When the slot map is asked for: one request at a time, spaced; a follow-up
// while answers keep changing; a periodic one while a node is silent and
// others answer. It decides times and keeps the request in flight; the core
// picks who is asked and takes the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "redis/cluster/router_action.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/wire/request.hpp"

namespace kesta::redis {

class RefreshScheduler {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // At most one slot-map request in that time, however many redirections.
  static constexpr std::chrono::milliseconds kSpacing{100};
  // How long a node may take to answer it; and, while calls wait on a node
  // that says nothing and others answer, how often it is asked for.
  static constexpr std::chrono::milliseconds kSilentRefresh{1000};
  // After a refresh that changed the map, the next one: slots still moving
  // without a redirection to show it (keys nobody asks for, a node emptied
  // and removed) are seen once the map stops changing.
  static constexpr std::chrono::milliseconds kFollowUp{1000};

  void want() noexcept { wanted_ = true; }
  bool in_flight() const noexcept { return in_flight_; }
  bool have_map() const noexcept { return have_map_; }
  // Wanted, none in flight, and the spacing since the last one passed.
  bool may_start(Time now) const noexcept {
    return wanted_ && !in_flight_ && !(have_map_ && now < started_ + kSpacing);
  }
  // A refresh begins; `stamp` is the map's event count at this moment.
  void begin(Time now, std::uint64_t stamp) noexcept;
  // Asked on the command connection of a node, with `request`.
  void asking(RequestPtr request, Time now);
  // Asked by a discovery of its own.
  void probing();
  bool is_current(RequestPtr const& request) const noexcept {
    return request != nullptr && request == request_;
  }
  // Over, answered or not; a refresh still wanted goes next.
  void end() noexcept;
  // Its node said nothing in time.
  bool timed_out(Time now) const noexcept { return in_flight_ && request_ && now >= deadline_; }
  // A periodic refresh because a node is silent: due?
  bool silent_refresh_due(Time now) const noexcept {
    return !in_flight_ && now >= started_ + kSilentRefresh;
  }
  Time silent_refresh_at() const noexcept {
    return in_flight_ ? Time::max() : started_ + kSilentRefresh;
  }
  bool follow_up_due(Time now) noexcept;

  // An answer became the map. True when it differs from the last answer:
  // compared with that, not with the map that redirections changed since,
  // as while answers differ, slots are still moving.
  bool took_answer(SlotMap const& fresh, Time now);
  std::uint64_t stamp() const noexcept { return stamp_; }

  // The node whose last answer was empty or an error (one reset or removed
  // from the cluster): asked again only when no other node is open.
  std::optional<NodeId> refused_by;
  // Slot-map requests made so far (discoveries included).
  std::uint64_t count() const noexcept { return count_; }

  Time next_wake() const noexcept;

 private:
  bool wanted_ = false;
  bool in_flight_ = false;
  bool have_map_ = false;
  RequestPtr request_;  // CLUSTER SLOTS on a serving connection
  std::uint64_t stamp_ = 0;
  Time started_{};
  Time deadline_ = Time::max();
  SlotMap last_answer_;
  Time follow_up_at_ = Time::max();
  std::uint64_t count_ = 0;
};

}  // namespace kesta::redis
