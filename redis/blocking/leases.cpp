/*
 * Decides, without touching a socket, which connection runs each blocking call. Calls and
 * connection events arrive as method calls, change the lease table and the per-address lines, and
 * append their outcome to actions_, which the driver drains after each event. A lease starts as
 * Opening, then moves between Busy and Idle until forget() drops it. The current time is passed
 * in, and next_wake() tells the driver when to call timer().
 */
#include "redis/blocking/leases.hpp"

#include <algorithm>

namespace kesta::redis {

// A per_node of 0 is raised to 1: with 0 no connection would ever open and every call would wait
// for good.
BlockingLeases::BlockingLeases(unsigned per_node, std::chrono::milliseconds idle_limit)
    : per_node_(std::max(per_node, 1u)), idle_limit_(idle_limit) {}

// The call joins the back of its node's line even when a connection is free, so earlier calls keep
// their turn. After a stop it is not lined up but gets a Fail action at once.
void BlockingLeases::submit(Node const& node, RequestPtr request, Time now) {
  if (stopped_) {
    actions_.push_back({Action::Kind::Fail, 0, {}, std::move(request), stop_error_});
    return;
  }
  std::string const address = node_address(node);
  NodeLine& line = lines_[address];
  if (line.leases == 0) line.node = node;
  line.waiting.push_back(std::move(request));
  serve_next(address, now);
}

// Places at most one call: on an idle connection, else on a new one while the node has fewer than
// per_node_, else back at the front of the line. With per_node_ 2, calls A and B open leases 1 and
// 2 and C waits; answered(1) makes lease 1 idle and C is sent on it.
void BlockingLeases::serve_next(std::string const& address, Time now) {
  (void)now;
  auto found = lines_.find(address);
  if (found == lines_.end()) return;
  NodeLine& line = found->second;
  while (!line.waiting.empty() && !line.waiting.front()->open()) line.waiting.pop_front();
  if (line.waiting.empty()) return;
  // The idle connection used last is reused first: the others expire.
  Lease* idle = nullptr;
  LeaseId idle_id = 0;
  for (auto& [id, lease] : leases_) {
    if (lease.node != address || lease.state != State::Idle) continue;
    if (idle == nullptr || lease.idle_since >= idle->idle_since) {
      idle = &lease;
      idle_id = id;
    }
  }
  RequestPtr request = std::move(line.waiting.front());
  line.waiting.pop_front();
  if (idle != nullptr) {
    send(idle_id, *idle, std::move(request));
  } else if (line.leases < per_node_) {
    open_for(line, address, std::move(request));
  } else {
    line.waiting.push_front(std::move(request));
  }
}

void BlockingLeases::open_for(NodeLine& line, std::string const& address, RequestPtr request) {
  LeaseId const id = next_id_++;
  // Counted while still opening, so that calls arriving meanwhile cannot take the node past
  // per_node_.
  ++line.leases;
  Lease& lease = leases_[id];
  lease.node = address;
  lease.pending = std::move(request);
  actions_.push_back({Action::Kind::Open, id, line.node, nullptr, {}});
}

void BlockingLeases::send(LeaseId id, Lease& lease, RequestPtr request) {
  lease.state = State::Busy;
  actions_.push_back({Action::Kind::Send, id, {}, std::move(request), {}});
}

void BlockingLeases::opened(LeaseId id, Time now) {
  auto found = leases_.find(id);
  // A lease that already left Opening is skipped, so a repeated event cannot hand out a connection
  // twice.
  if (found == leases_.end() || found->second.state != State::Opening) return;
  Lease& lease = found->second;
  RequestPtr request = std::move(lease.pending);
  if (stopped_) {
    if (request) actions_.push_back({Action::Kind::Fail, 0, {}, std::move(request), stop_error_});
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
    forget(id);
    return;
  }
  if (request && request->open()) {
    send(id, lease, std::move(request));
    return;
  }
  // Its call ran out of time while it opened: the connection serves the next.
  lease.state = State::Idle;
  lease.idle_since = now;
  serve_next(std::string(lease.node), now);
}

void BlockingLeases::open_failed(LeaseId id, Error const& why, Time now) {
  auto found = leases_.find(id);
  if (found == leases_.end()) return;
  // Copied because forget() erases the lease that holds this string, and serve_next() needs it
  // afterwards.
  std::string const address = found->second.node;
  // After a stop, a failure to open is the stop's doing.
  if (found->second.pending)
    actions_.push_back(
        {Action::Kind::Fail, 0, {}, std::move(found->second.pending), stopped_ ? stop_error_ : why});
  forget(id);
  // Each call in line gets its own try, so none waits on a node that is down
  // for longer than one connection attempt.
  if (!stopped_) serve_next(address, now);
}

void BlockingLeases::answered(LeaseId id, Time now) {
  auto found = leases_.find(id);
  if (found == leases_.end()) return;
  Lease& lease = found->second;
  if (stopped_) {
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
    forget(id);
    return;
  }
  lease.state = State::Idle;
  lease.idle_since = now;
  serve_next(std::string(lease.node), now);
}

void BlockingLeases::lost(LeaseId id, Time now) {
  auto found = leases_.find(id);
  if (found == leases_.end()) return;
  std::string const address = found->second.node;
  forget(id);
  if (!stopped_) serve_next(address, now);
}

void BlockingLeases::timer(Time now) {
  // Ids are gathered first: forget() erases from leases_, which would break the loop over it.
  std::vector<LeaseId> expired;
  for (auto const& [id, lease] : leases_) {
    if (lease.state == State::Idle && now - lease.idle_since >= idle_limit_) expired.push_back(id);
  }
  for (LeaseId id : expired) {
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
    forget(id);
  }
}

// Opening and busy leases stay in the table until their next event removes them, so open_count()
// falls to zero only when the last one is settled. A second stop changes nothing, and the first
// error is kept.
void BlockingLeases::stop(Error const& why) {
  if (stopped_) return;
  stopped_ = true;
  stop_error_ = why;
  for (auto& [address, line] : lines_) {
    for (RequestPtr& request : line.waiting)
      actions_.push_back({Action::Kind::Fail, 0, {}, std::move(request), why});
    line.waiting.clear();
  }
  std::vector<LeaseId> idle;
  for (auto const& [id, lease] : leases_) {
    if (lease.state == State::Idle) idle.push_back(id);
  }
  for (LeaseId id : idle) {
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
    forget(id);
  }
}

// Time::max() when no lease is idle. One idle since 5 s with a limit of 30 s gives 35 s, the first
// instant at which timer() closes it.
BlockingLeases::Time BlockingLeases::next_wake() const noexcept {
  Time wake = Time::max();
  for (auto const& [id, lease] : leases_) {
    if (lease.state == State::Idle) wake = std::min(wake, lease.idle_since + idle_limit_);
  }
  return wake;
}

std::vector<LeaseId> BlockingLeases::busy() const {
  std::vector<LeaseId> ids;
  for (auto const& [id, lease] : leases_) {
    if (lease.state == State::Busy) ids.push_back(id);
  }
  return ids;
}

// Leases are erased only here, which keeps the line's count in step with the table.
void BlockingLeases::forget(LeaseId id) {
  auto found = leases_.find(id);
  if (found == leases_.end()) return;
  auto line = lines_.find(found->second.node);
  if (line != lines_.end() && line->second.leases > 0) --line->second.leases;
  leases_.erase(found);
}

}  // namespace kesta::redis
