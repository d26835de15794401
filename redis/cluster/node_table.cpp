#include "redis/cluster/node_table.hpp"

#include <algorithm>

namespace kesta::redis {

NodeId NodeTable::id_for(Node const& node) {
  std::string address = node_address(node);
  auto found = ids_.find(address);
  if (found != ids_.end()) return found->second;
  auto const id = static_cast<NodeId>(entries_.size());
  Entry entry;
  entry.node = node;
  entry.address = address;
  entries_.push_back(std::move(entry));
  ids_.emplace(std::move(address), id);
  return id;
}

NodeId NodeTable::id_for_address(std::string const& address) {
  auto found = ids_.find(address);
  if (found != ids_.end()) return found->second;
  // The port follows the last colon.
  std::size_t const colon = address.rfind(':');
  Node node{std::make_shared<const std::string>(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)))};
  return id_for(node);
}

bool NodeTable::any_open(Role role) const noexcept { return first_open(role).has_value(); }

std::optional<NodeId> NodeTable::first_open(Role role) const noexcept {
  for (NodeId id = 0; id < entries_.size(); ++id) {
    if (entries_[id].link(role).open()) return id;
  }
  return std::nullopt;
}

void NodeTable::connecting(NodeId id, Role role) {
  Link& link = entries_[id].link(role);
  link.state = State::Connecting;
  link.awaited = false;
}

void NodeTable::opened(NodeId id, Time now, Role role) {
  Link& link = entries_[id].link(role);
  link.state = State::Open;
  link.silent = false;
  link.failures = 0;
  link.progress_at = now;
  link.unanswered = 0;
  link.blocking = 0;
}

void NodeTable::lost(NodeId id, Time now, std::chrono::milliseconds wait, Role role) {
  Link& link = entries_[id].link(role);
  link.silent = false;
  link.unanswered = 0;
  link.blocking = 0;
  mark_down(link, now, wait);
}

void NodeTable::refused(NodeId id, Time now, std::chrono::milliseconds wait, Role role) {
  Link& link = entries_[id].link(role);
  ++link.failures;
  mark_down(link, now, wait);
}

// Not again at once: a node that just went away refuses for a while, and
// one that keeps refusing is tried less and less often.
void NodeTable::mark_down(Link& link, Time now, std::chrono::milliseconds wait) {
  link.state = State::Down;
  auto const slower = std::chrono::milliseconds(100) * std::min(link.failures, 10u);
  link.retry_at = now + wait + slower;
}

void NodeTable::sent(NodeId id, bool blocking, Time now, Role role) {
  Link& link = entries_[id].link(role);
  if (blocking) {
    ++link.blocking;
    return;
  }
  if (link.unanswered == 0) link.progress_at = now;
  ++link.unanswered;
}

bool NodeTable::answered(NodeId id, bool blocking, Time now, Role role) {
  Link& link = entries_[id].link(role);
  if (blocking) {
    if (link.blocking > 0) --link.blocking;
  } else if (link.unanswered > 0) {
    --link.unanswered;
  }
  link.progress_at = now;
  return std::exchange(link.silent, false);
}

void NodeTable::close_all() {
  for (Entry& entry : entries_) {
    for (Link& link : entry.links) link.state = State::Closed;
  }
}

void NodeTable::clear_awaited() {
  for (Entry& entry : entries_) {
    for (Link& link : entry.links) link.awaited = false;
  }
}

bool NodeTable::retry_due(Time now) const noexcept { return earliest_awaited_retry() <= now; }

NodeTable::Time NodeTable::earliest_awaited_retry() const noexcept {
  Time earliest = Time::max();
  for (Entry const& entry : entries_) {
    for (Link const& link : entry.links) {
      if (link.state == State::Down && link.awaited) earliest = std::min(earliest, link.retry_at);
    }
  }
  return earliest;
}

}  // namespace kesta::redis
