// How every connection role waits between attempts and when it gives up:
// the backoff from the reconnect policy and a seeded generator, and the
// rounds counted toward the policy's limit. Only a round in which no source
// of the deployment answered counts (no sentinel named a node, no node of
// the cluster answered): a deployment that still answers is in a failover,
// and is followed until it serves again. A lone server has no other source,
// so each failed attempt counts, as configured.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "redis/config.hpp"

namespace kesta::redis {

class Backoff {
 public:
  Backoff(ReconnectPolicy const& policy, std::uint32_t seed) : policy_(policy), random_(seed) {}

  // Before attempt n (from 0): uniform in [delay, min(max_delay, delay * 2^n)]
  // with a maximum delay; delay plus a uniform jitter without.
  std::chrono::milliseconds next(unsigned attempt) {
    if (policy_.max_delay) {
      long const low = policy_.delay.count();
      long high = policy_.max_delay->count();
      if (attempt < 31 && (low << attempt) < high) high = low << attempt;
      std::uniform_int_distribution<long> wait(low, std::max(low, high));
      return std::chrono::milliseconds(wait(random_));
    }
    std::uniform_int_distribution<long> jitter(0, policy_.max_jitter.count());
    return policy_.delay + std::chrono::milliseconds(jitter(random_));
  }

 private:
  ReconnectPolicy policy_;
  std::mt19937 random_;
};

// `failures` rounds counted in a row: the role gives up.
inline bool reconnects_used_up(unsigned failures, ReconnectPolicy const& policy) noexcept {
  return failures >= policy.max_attempts && policy.max_attempts != ReconnectPolicy::kUnlimited;
}

// The failed rounds since the last connection made.
class ReconnectRounds {
 public:
  explicit ReconnectRounds(ReconnectPolicy const& policy) : policy_(policy) {}

  void reset() noexcept {
    rounds_ = 0;
    unheard_ = 0;
  }
  // A round failed; `heard`: a source of the deployment answered in it.
  // True when the policy is used up.
  bool failed(bool heard) noexcept {
    ++rounds_;
    if (!heard) ++unheard_;
    return used_up();
  }
  bool used_up() const noexcept { return reconnects_used_up(unheard_, policy_); }
  // Every failed round, heard or not: what the backoff grows with.
  unsigned rounds() const noexcept { return rounds_; }
  unsigned unheard() const noexcept { return unheard_; }

 private:
  ReconnectPolicy policy_;
  unsigned rounds_ = 0;
  unsigned unheard_ = 0;
};

}  // namespace kesta::redis
