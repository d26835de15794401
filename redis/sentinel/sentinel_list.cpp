#include "redis/sentinel/sentinel_list.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

namespace kesta::redis {

SentinelList::SentinelList(std::vector<Node> configured) : nodes_(std::move(configured)) {
  if (nodes_.size() > kMax) nodes_.resize(kMax);
}

std::vector<Node> SentinelList::snapshot() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

void SentinelList::heard(Node const& answered, std::vector<Node> const& listed) {
  // Those known before a flood of new names stay; one set of addresses
  // keeps each answer linear in what it lists.
  std::lock_guard lock(mutex_);
  std::vector<Node> kept;
  kept.reserve(std::min(kMax, nodes_.size() + listed.size() + 1));
  std::unordered_set<std::string> known;
  auto keep = [&](Node const& node) {
    if (kept.size() < kMax && known.insert(node_address(node)).second) kept.push_back(node);
  };
  keep(answered);
  for (Node const& node : nodes_) keep(node);
  for (Node const& node : listed) {
    if (kept.size() >= kMax) break;
    keep(node);
  }
  nodes_ = std::move(kept);
}

}  // namespace kesta::redis
