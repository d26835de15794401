// How long to wait before the next connection attempt, from the reconnect
// policy and a seeded generator (the core takes its seed as an input).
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

}  // namespace kesta::redis
