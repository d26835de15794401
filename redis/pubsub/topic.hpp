// What a subscription can hold: channels, patterns and shard channels, each
// a name of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesta::redis {

enum class TopicKind : std::uint8_t { Channel, Pattern, Shard };
inline constexpr std::size_t kTopicKinds = 3;

struct Topic {
  TopicKind kind = TopicKind::Channel;
  std::string name;

  friend bool operator==(Topic const&, Topic const&) = default;
};

using Topics = std::vector<Topic>;
using SubscriptionId = std::uint64_t;

}  // namespace kesta::redis
