// The sentinels a client knows, one list shared by every role that asks
// them (the command connection's rounds, the subscriber's, the watch of the
// announcements): the one that answered last first, then the others known,
// then those learned from SENTINEL sentinels, at most kMax. Roles run on
// strands of their own: any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "redis/config.hpp"

namespace kesta::redis {

class SentinelList {
 public:
  // A sentinel that lists thousands must not make every round cost more.
  static constexpr std::size_t kMax = 256;

  explicit SentinelList(std::vector<Node> configured);

  std::vector<Node> snapshot() const;
  // `answered` knew the master and listed `listed` as its peers.
  void heard(Node const& answered, std::vector<Node> const& listed);

 private:
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
};

}  // namespace kesta::redis
