// One role's rounds of finding the node to serve through the sentinels,
// without I/O, asked of the client's SentinelResolver. One round asks the
// sentinels in order; the first that names a node has it probed with ROLE.
// The lookup carries out each step and feeds back what happened.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "redis/command.hpp"
#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/resp/value.hpp"
#include "redis/sentinel/resolver.hpp"
#include "redis/sentinel/sentinel_list.hpp"

namespace kesta::redis {

// `node` as an error shows it: a host named by a sentinel is the peer's
// text, cut to `SentinelRound::kShownHost` bytes with an ellipsis and
// with control characters escaped, so no reply can grow or split a message.
std::string shown_address(Node const& node);

class SentinelRound {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  static constexpr std::size_t kMaxSentinels = SentinelList::kMax;
  // A host named by a sentinel shows in an error this long at most.
  static constexpr std::size_t kShownHost = 256;

  // A master that still calls itself a replica (its promotion is under way)
  // is asked again this much later, within the connect timeout.
  static constexpr std::chrono::milliseconds kReplicaRetry{100};

  struct Step {
    enum class Kind {
      Ask,     // ask the sentinel `node` questions(): sentinel_answered() or sentinel_failed()
      Probe,   // open `node` and send ROLE: role_answered() or probe_failed()
      Again,   // at `at`, send ROLE again on the same connection: role_answered() or probe_failed()
      Found,   // `node` serves; keep its connection
      Failed,  // the round failed with `error`
    };
    Kind kind = Kind::Failed;
    Node node;
    Time at{};
    Error error;
  };

  // With a list of its own; or the client's resolver's, shared with its
  // other roles.
  SentinelRound(Sentinel const& deployment, std::chrono::milliseconds connect_timeout,
                std::uint32_t seed);
  SentinelRound(SentinelResolver const& client, std::uint32_t seed);

  // The commands for a sentinel, answered in this order.
  std::vector<Command> questions() const;

  Step begin(Time now);
  Step sentinel_answered(std::vector<Value> const& replies, Time now);
  Step sentinel_failed(Error const& why, Time now);
  Step role_answered(Value const& reply, Time now);
  Step probe_failed(Error const& why, Time now);

  // Known sentinels, the one that answered last first.
  std::vector<Node> sentinels() const { return sentinels_->snapshot(); }
  std::shared_ptr<SentinelList> const& sentinel_list() const noexcept { return sentinels_; }
  std::string const& master_name() const noexcept { return name_; }
  // Whether a sentinel that knows the name answered the last round: a round
  // that failed all the same (the node it named is down, no replica is
  // listed during a failover) is a deployment in change, not one gone.
  bool round_heard() const noexcept { return heard_; }
  SentinelRole role() const noexcept { return role_; }

 private:
  Step ask_next(Time now);
  Step probe_next(Time now);
  Step fail_round(Error error);
  void note_failure(Node const& where, Error const& why);
  std::string quoted_name() const;

  std::shared_ptr<SentinelList> sentinels_;
  std::string name_;
  SentinelRole role_;
  std::chrono::milliseconds connect_timeout_;
  std::mt19937 random_;

  // The round under way.
  std::vector<Node> order_;  // the sentinels to ask, as they were at its start
  std::size_t next_sentinel_ = 0;
  Node asked_;                    // the sentinel whose answer is being probed
  std::vector<Node> candidates_;  // data nodes it named, not probed yet
  Node probing_;
  Time deadline_{};
  std::vector<std::string> failures_;  // "host:port (why)"
  unsigned unknown_ = 0;               // sentinels that do not know the name
  unsigned no_replicas_ = 0;           // sentinels that list no healthy replica
  bool heard_ = false;
  std::optional<std::string> last_served_;
};

}  // namespace kesta::redis
