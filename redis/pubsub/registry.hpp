// Which names are held by which subscriptions of one client, without I/O.
// A name is asked of the server once however many subscriptions hold it,
// and given up only when none does. A hold is pending until the server has
// confirmed it; messages go only to confirmed holders.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "redis/pubsub/topic.hpp"

namespace kesta::redis {

class Registry {
 public:
  using Holders = std::vector<SubscriptionId>;

  // `id` holds `topics`, pending until confirm().
  void hold(SubscriptionId id, Topics const& topics);
  void confirm(SubscriptionId id, Topics const& topics);
  // `id` gives up `topics`; returns those nobody holds any more, which the
  // server should drop.
  Topics release(SubscriptionId id, Topics const& topics);
  // Everything `id` holds, pending or confirmed.
  Topics held_by(SubscriptionId id) const;

  // The confirmed holders of a name, or null.
  Holders const* holders(TopicKind kind, std::string_view name) const;
  // Every name some subscription holds confirmed: what a new connection
  // subscribes to again.
  Topics confirmed() const;
  // Whether any subscription holds `topic`, pending or confirmed.
  bool held(Topic const& topic) const;
  bool empty() const noexcept;
  void clear() noexcept;

 private:
  struct Entry {
    Holders confirmed;
    Holders pending;
  };
  using Names = std::map<std::string, Entry, std::less<>>;
  Names& names(TopicKind kind) { return names_[static_cast<std::size_t>(kind)]; }
  Names const& names(TopicKind kind) const { return names_[static_cast<std::size_t>(kind)]; }

  std::array<Names, kTopicKinds> names_;
};

}  // namespace kesta::redis
