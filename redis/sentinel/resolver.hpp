// A client's one resolver behind sentinels, shared by every role (the
// command connection, the subscriber, the watch of the announcements): what
// is looked for (the master of a name, or one of its replicas), the
// sentinels known, and the last switch the watch heard, told at once to
// every role that listens. Each role asks it where to connect through rounds
// of its own (SentinelRound). Roles run on strands of their own: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "redis/config.hpp"
#include "redis/sentinel/sentinel_list.hpp"

namespace kesta::redis {

class SentinelResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Listener = std::function<void(Node const&)>;

  // Right after a switch the sentinels may disagree, and the old master
  // calls itself a master until they reconfigure it: for this long a lookup
  // naming another node than the announced one is asked again.
  static constexpr std::chrono::milliseconds kAnnouncementTrust{3000};

  SentinelResolver(Sentinel const& deployment, std::chrono::milliseconds connect_timeout);

  std::string const& master_name() const noexcept { return name_; }
  SentinelRole role() const noexcept { return role_; }
  std::chrono::milliseconds connect_timeout() const noexcept { return connect_timeout_; }
  std::shared_ptr<SentinelList> const& sentinel_list() const noexcept { return sentinels_; }
  std::vector<Node> sentinels() const { return sentinels_->snapshot(); }

  // A switch of the master to `node` was announced: kept for the lookups
  // that follow and told to every listener, in the caller's thread.
  void announce(Node const& node, Time now);
  // The node announced less than kAnnouncementTrust before `now`.
  std::optional<Node> trusted_switch(Time now) const;

  // A role that acts on switches; forget() it when it ends.
  std::uint64_t listen(Listener listener);
  void forget(std::uint64_t id);

 private:
  std::shared_ptr<SentinelList> sentinels_;
  std::string name_;
  SentinelRole role_;
  std::chrono::milliseconds connect_timeout_;

  mutable std::mutex mutex_;
  std::optional<Node> announced_;
  Time announced_at_{};
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace kesta::redis
