/*
 * Keeps, for each topic kind, a map from name to the subscriptions that hold it, in a pending and
 * a confirmed list. hold() enters an id as pending, confirm() moves it across, and release() takes
 * it out of whichever list has it. An id is in at most one list of a name, and an entry goes away
 * with its last holder, so held() and empty() need only look at the maps.
 */
#include "redis/pubsub/registry.hpp"

#include <algorithm>

namespace kesta::redis {

namespace {

bool contains(Registry::Holders const& holders, SubscriptionId id) {
  return std::find(holders.begin(), holders.end(), id) != holders.end();
}

void erase(Registry::Holders& holders, SubscriptionId id) { std::erase(holders, id); }

}  // namespace

void Registry::hold(SubscriptionId id, Topics const& topics) {
  for (Topic const& topic : topics) {
    Entry& entry = names(topic.kind)[topic.name];
    // Holding a name again changes nothing, and a confirmed holder does not fall back to pending.
    if (!contains(entry.confirmed, id) && !contains(entry.pending, id)) entry.pending.push_back(id);
  }
}

void Registry::confirm(SubscriptionId id, Topics const& topics) {
  for (Topic const& topic : topics) {
    Names& all = names(topic.kind);
    auto found = all.find(topic.name);
    // A hold released before its confirmation arrives is no longer pending, and must not be
    // brought back.
    if (found == all.end() || !contains(found->second.pending, id)) continue;
    erase(found->second.pending, id);
    found->second.confirmed.push_back(id);
  }
}

Topics Registry::release(SubscriptionId id, Topics const& topics) {
  Topics gone;
  for (Topic const& topic : topics) {
    Names& all = names(topic.kind);
    auto found = all.find(topic.name);
    if (found == all.end()) continue;
    Entry& entry = found->second;
    if (!contains(entry.confirmed, id) && !contains(entry.pending, id)) continue;
    erase(entry.confirmed, id);
    erase(entry.pending, id);
    // If ids 1 and 2 hold a name, releasing 1 reports nothing and releasing 2 reports the name. A
    // topic listed twice is reported once, as the second find() misses.
    if (entry.confirmed.empty() && entry.pending.empty()) {
      gone.push_back(topic);
      all.erase(found);
    }
  }
  return gone;
}

Topics Registry::held_by(SubscriptionId id) const {
  Topics held;
  for (std::size_t kind = 0; kind < kTopicKinds; ++kind) {
    for (auto const& [name, entry] : names_[kind]) {
      if (contains(entry.confirmed, id) || contains(entry.pending, id))
        held.push_back({static_cast<TopicKind>(kind), name});
    }
  }
  return held;
}

Registry::Holders const* Registry::holders(TopicKind kind, std::string_view name) const {
  Names const& all = names(kind);
  auto found = all.find(name);
  // The result points into the map, so a later confirm() or release() can change the list or leave
  // the pointer dangling.
  if (found == all.end() || found->second.confirmed.empty()) return nullptr;
  return &found->second.confirmed;
}

Topics Registry::confirmed() const {
  Topics held;
  for (std::size_t kind = 0; kind < kTopicKinds; ++kind) {
    for (auto const& [name, entry] : names_[kind]) {
      if (!entry.confirmed.empty()) held.push_back({static_cast<TopicKind>(kind), name});
    }
  }
  return held;
}

bool Registry::held(Topic const& topic) const {
  return names(topic.kind).contains(topic.name);
}

bool Registry::empty() const noexcept {
  return std::all_of(names_.begin(), names_.end(), [](Names const& all) { return all.empty(); });
}

void Registry::clear() noexcept {
  for (Names& all : names_) all.clear();
}

}  // namespace kesta::redis
