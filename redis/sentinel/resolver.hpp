// Finding the node to serve through the sentinels, without I/O. One round
// asks the sentinels in order; the first that names a node has it probed
// with ROLE. The driver carries out each step and feeds back what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "redis/command.hpp"
#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/resp/value.hpp"

namespace kesta::redis {

class SentinelResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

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

  SentinelResolver(Sentinel const& deployment, std::chrono::milliseconds connect_timeout,
                   std::uint32_t seed);

  // The commands for a sentinel, answered in this order.
  std::vector<Command> questions() const;

  Step begin(Time now);
  Step sentinel_answered(std::vector<Value> const& replies, Time now);
  Step sentinel_failed(Error const& why, Time now);
  Step role_answered(Value const& reply, Time now);
  Step probe_failed(Error const& why, Time now);

  // Known sentinels, the one that answered last first.
  std::vector<Node> const& sentinels() const noexcept { return sentinels_; }
  std::string const& master_name() const noexcept { return name_; }
  SentinelRole role() const noexcept { return role_; }

 private:
  Step ask_next(Time now);
  Step probe_next(Time now);
  Step fail_round(Error error);
  void learn_sentinels(std::vector<Node> const& listed);
  void note_failure(Node const& where, Error const& why);
  std::string quoted_name() const;

  std::vector<Node> sentinels_;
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
  std::optional<std::string> last_served_;
};

}  // namespace kesta::redis
