// The nodes the router knows, by id: address, whether they hold data (a
// master in the current map), and the state of each of their connections by
// role. Ids are stable for the life of the router.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "redis/cluster/router_action.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/wire/connection_role.hpp"

namespace kesta::redis {

class NodeTable {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Calls unanswered that long, none blocking, make a node silent.
  static constexpr std::chrono::milliseconds kSilentAfter{1000};

  enum class State { Closed, Connecting, Open, Down };

  // One connection of a node.
  struct Link {
    State state = State::Closed;
    Time retry_at{};             // Down: when another connection may be tried
    Time progress_at{};          // last reply, or when the oldest unanswered was sent
    std::size_t unanswered = 0;  // sent, not answered, blocking reads aside
    std::size_t blocking = 0;
    unsigned failures = 0;  // connection attempts refused in a row
    bool silent = false;    // marked once calls went unanswered too long
    bool awaited = false;   // Down, and calls wait for it
    bool retiring = false;  // no longer a master: closed once its calls are answered

    bool open() const noexcept { return state == State::Open; }
    bool idle() const noexcept { return unanswered == 0 && blocking == 0; }
    // Calls wait on it and it has answered nothing for kSilentAfter. A
    // blocking read waits by design: behind one, nothing is silent.
    bool silent_at(Time now) const noexcept {
      return waiting() && now - progress_at >= kSilentAfter;
    }
    bool waiting() const noexcept { return unanswered > 0 && blocking == 0; }
  };

  struct Entry {
    Node node;
    std::string address;
    bool master = false;  // listed in the current map: holds data
    // A replica that answered MOVED to a read: left for its master until
    // the next map.
    bool reads_refused = false;
    std::array<Link, kConnectionRoles> links;

    Link& link(ConnectionRole role = ConnectionRole::Command) noexcept {
      return links[static_cast<std::size_t>(role)];
    }
    Link const& link(ConnectionRole role = ConnectionRole::Command) const noexcept {
      return links[static_cast<std::size_t>(role)];
    }
  };

  NodeId id_for(Node const& node);
  // Redirections name "host:port".
  NodeId id_for_address(std::string const& address);

  Entry& operator[](NodeId id) noexcept { return entries_[id]; }
  Entry const& operator[](NodeId id) const noexcept { return entries_[id]; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool is_open(NodeId id, ConnectionRole role = ConnectionRole::Command) const noexcept {
    return id < entries_.size() && entries_[id].link(role).open();
  }
  bool any_open(ConnectionRole role = ConnectionRole::Command) const noexcept;
  std::optional<NodeId> first_open(ConnectionRole role = ConnectionRole::Command) const noexcept;
  std::vector<NodeId> open_ids(ConnectionRole role = ConnectionRole::Command) const;

  // What a new map means for a node's command connection.
  enum class Remapped { Close, Connect, Reconnect };
  // `masters` hold the data now; the others no longer do. Returns, in id
  // order, the connections to close or to open.
  std::vector<std::pair<NodeId, Remapped>> remap(std::vector<Node> const& masters, Time now);

  struct Silence {
    bool silent = false;      // an open connection is silent
    bool answering = false;   // and another is not
    Time next = Time::max();  // when one more turns silent, unless answered
  };
  // Marks silent every open connection whose calls went unanswered too long;
  // one that was retiring goes into `to_close` instead.
  Silence mark_silent(Time now, std::vector<NodeId>& to_close);
  Silence silence() const noexcept;

  // A connection is being made: nothing awaits its retry any more.
  void connecting(NodeId id, ConnectionRole role = ConnectionRole::Command);
  // Fresh and empty, nothing refused any more.
  void opened(NodeId id, Time now, ConnectionRole role = ConnectionRole::Command);
  // Its calls are gone with it; tried again after `wait`, and later the more
  // attempts were refused in a row.
  void lost(NodeId id, Time now, std::chrono::milliseconds wait,
            ConnectionRole role = ConnectionRole::Command);
  void refused(NodeId id, Time now, std::chrono::milliseconds wait,
               ConnectionRole role = ConnectionRole::Command);
  void sent(NodeId id, bool blocking, Time now, ConnectionRole role = ConnectionRole::Command);
  // Counts the answer; true when the node was silent until now.
  bool answered(NodeId id, bool blocking, Time now, ConnectionRole role = ConnectionRole::Command);
  void close_all();
  void clear_awaited();
  // A Down connection that calls wait for and that may be tried again by `now`.
  bool retry_due(Time now) const noexcept;
  // The earliest such retry; max() when none.
  Time earliest_awaited_retry() const noexcept;

 private:
  void mark_down(Link& link, Time now, std::chrono::milliseconds wait);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, NodeId> ids_;
};

}  // namespace kesta::redis
