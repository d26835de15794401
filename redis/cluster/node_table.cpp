/*
 * Records each known node once, with the state of its connections by role. A NodeId is the node's
 * index in entries_, and nothing here removes an entry, so an id stays good once given. The
 * methods do no connecting or closing themselves: they note what the caller reports (connecting,
 * opened, sent, answered, lost, refused) and tell it what to do next. Remap compares the nodes
 * with a new list of masters, the silence methods judge links by their last progress, and the
 * retry methods say when a lost link is due again.
 */
#include "redis/cluster/node_table.hpp"

#include <algorithm>

namespace kesta::redis {

NodeId NodeTable::id_for(Node const& node) {
  std::string address = node_address(node);
  auto found = ids_.find(address);
  if (found != ids_.end()) return found->second;
  // Taken before the push: with 3 entries present, the new node gets id 3.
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
  // Splitting at the last colon leaves an IPv6 host whole: "::1:6379" gives "::1" and 6379. A port
  // that does not start with a number makes std::stoul throw.
  Node node{std::make_shared<const std::string>(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)))};
  return id_for(node);
}

bool NodeTable::any_open(ConnectionRole role) const noexcept {
  return first_open(role).has_value();
}

// The lowest id wins when several are open.
std::optional<NodeId> NodeTable::first_open(ConnectionRole role) const noexcept {
  for (NodeId id = 0; id < entries_.size(); ++id) {
    if (entries_[id].link(role).open()) return id;
  }
  return std::nullopt;
}

std::vector<NodeId> NodeTable::open_ids(ConnectionRole role) const {
  std::vector<NodeId> open;
  for (NodeId id = 0; id < entries_.size(); ++id) {
    if (entries_[id].link(role).open()) open.push_back(id);
  }
  return open;
}

std::vector<std::pair<NodeId, NodeTable::Remapped>> NodeTable::remap(
    std::vector<Node> const& masters, Time now) {
  std::vector<bool> listed(entries_.size(), false);
  for (Node const& master : masters) {
    NodeId const id = id_for(master);
    // id_for may just have added the node, so the flags must grow before listed[id] is written.
    listed.resize(entries_.size(), false);
    listed[id] = true;
  }
  std::vector<std::pair<NodeId, Remapped>> changes;
  for (NodeId id = 0; id < entries_.size(); ++id) {
    Entry& node = entries_[id];
    Link& link = node.link();
    bool const now_master = listed[id];
    // node.master still holds the answer of the previous remap, so only the remap that takes the
    // role away decides on closing or retiring.
    if (node.master && !now_master && link.open()) {
      // No longer a master (failed over, or removed): once its last calls
      // are answered, or at once when it says nothing (its written reads go
      // to the new owners, its written writes fail as lost).
      if (link.idle() || now - link.progress_at >= kSilentAfter) {
        changes.emplace_back(id, Remapped::Close);
      } else {
        // Left open for the calls in flight; if the node falls silent meanwhile, mark_silent hands
        // it over for closing.
        link.retiring = true;
      }
    }
    // A node that is master again keeps the connection it has.
    if (now_master) link.retiring = false;
    node.master = now_master;
    node.reads_refused = false;
    // A closed link is connected at once, while one that is down waits for its retry_at. Links
    // connecting or open need nothing.
    if (now_master && link.state == State::Closed) {
      changes.emplace_back(id, Remapped::Connect);
    } else if (now_master && link.state == State::Down && now >= link.retry_at) {
      changes.emplace_back(id, Remapped::Reconnect);
    }
  }
  return changes;
}

// Sets the silent flag on open links by the clock. A silent link that is retiring goes only into
// `to_close`, and does not count as silent in the result.
NodeTable::Silence NodeTable::mark_silent(Time now, std::vector<NodeId>& to_close) {
  Silence seen;
  for (NodeId id = 0; id < entries_.size(); ++id) {
    Link& link = entries_[id].link();
    if (!link.open()) continue;
    if (!link.silent_at(now)) {
      seen.answering = true;
      continue;
    }
    link.silent = true;
    if (link.retiring) {
      // Cleared so that the next call does not list the link again as retiring.
      link.retiring = false;
      to_close.push_back(id);
      continue;
    }
    seen.silent = true;
  }
  return seen;
}

// Changes nothing: it goes by the flags mark_silent set, not by the clock. An open link that is
// waiting for nothing counts as answering.
NodeTable::Silence NodeTable::silence() const noexcept {
  Silence seen;
  for (Entry const& entry : entries_) {
    Link const& link = entry.link();
    if (!link.open()) continue;
    // The earliest moment a waiting link could fall silent: with progress at 10 s and 12 s, it is
    // 10 s plus kSilentAfter.
    if (link.waiting() && !link.silent)
      seen.next = std::min(seen.next, link.progress_at + kSilentAfter);
    if (link.waiting() && link.silent) {
      seen.silent = true;
    } else {
      seen.answering = true;
    }
  }
  return seen;
}

void NodeTable::connecting(NodeId id, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  link.state = State::Connecting;
  // If this attempt fails, the retry counts in earliest_awaited_retry only once awaited is set
  // again.
  link.awaited = false;
}

void NodeTable::opened(NodeId id, Time now, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  link.state = State::Open;
  link.silent = false;
  link.failures = 0;
  // Silence is measured from the opening, not from progress on an earlier connection, whose call
  // counts are dropped too.
  link.progress_at = now;
  link.unanswered = 0;
  link.blocking = 0;
}

// Failures are left as they are: opened set them to 0, so a connection lost after opening is
// retried after `wait` alone.
void NodeTable::lost(NodeId id, Time now, std::chrono::milliseconds wait, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  link.silent = false;
  link.unanswered = 0;
  link.blocking = 0;
  mark_down(link, now, wait);
}

void NodeTable::refused(NodeId id, Time now, std::chrono::milliseconds wait, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  // Raised before mark_down, so the first refusal already adds 100 ms.
  ++link.failures;
  mark_down(link, now, wait);
}

// Not again at once: a node that just went away refuses for a while, and
// one that keeps refusing is tried less and less often.
void NodeTable::mark_down(Link& link, Time now, std::chrono::milliseconds wait) {
  link.state = State::Down;
  // Grows by 100 ms a failure and stops at ten: 3 failures add 300 ms, 25 add 1000 ms.
  auto const slower = std::chrono::milliseconds(100) * std::min(link.failures, 10u);
  link.retry_at = now + wait + slower;
}

void NodeTable::sent(NodeId id, bool blocking, Time now, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  // Blocking calls are counted apart and leave progress_at alone.
  if (blocking) {
    ++link.blocking;
    return;
  }
  // Only the first unanswered call starts the clock. If later ones did too, steady sending would
  // hide a node that no longer answers.
  if (link.unanswered == 0) link.progress_at = now;
  ++link.unanswered;
}

bool NodeTable::answered(NodeId id, bool blocking, Time now, ConnectionRole role) {
  Link& link = entries_[id].link(role);
  if (blocking) {
    if (link.blocking > 0) --link.blocking;
  } else if (link.unanswered > 0) {
    --link.unanswered;
  }
  link.progress_at = now;
  // True when this answer ends a silence, with the flag cleared in the same step.
  return std::exchange(link.silent, false);
}

void NodeTable::close_all() {
  for (Entry& entry : entries_) {
    // Links that were down become closed as well, so they no longer count as retries.
    for (Link& link : entry.links) link.state = State::Closed;
  }
}

void NodeTable::clear_awaited() {
  for (Entry& entry : entries_) {
    for (Link& link : entry.links) link.awaited = false;
  }
}

// With no retry awaited the earliest is Time::max(), so an ordinary `now` gives false.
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
