// Where a cluster's shard channels are subscribed, without I/O: each at the
// master of its slot, as the latest slot map names it. Fed channels as
// they are held and placed, and maps as they arrive; answers where each
// channel goes and what must move after a new map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/cluster/slot_map.hpp"
#include "redis/config.hpp"

namespace kesta::redis {

class ShardPlacement {
 public:
  struct Move {
    std::string channel;
    std::optional<std::string> from;  // the address it is subscribed at, if any
    Node to;
  };
  struct Plan {
    std::vector<Move> moves;
    // Held channels whose slot no node of the map serves: a refresh is due.
    std::vector<std::string> unserved;
  };

  // The master that serves `channel` under the map, or none.
  static std::optional<Node> owner(SlotMap const& map, std::string_view channel);

  // `channel` is held: placed nowhere until placed().
  void hold(std::string const& channel);
  void placed(std::string const& channel, std::string address);
  // Subscribed nowhere any more (its node dropped it, or its node is gone);
  // still held.
  void unplaced(std::string const& channel);
  // Its node is gone: every channel placed there is placed nowhere.
  std::vector<std::string> unplace_node(std::string const& address);
  void release(std::string const& channel);
  bool held(std::string const& channel) const { return at_.count(channel) != 0; }
  std::optional<std::string> where(std::string const& channel) const;

  // What to do under `map`: every held channel not placed at its slot's
  // master moves there.
  Plan plan(SlotMap const& map) const;

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> at_;
};

}  // namespace kesta::redis
