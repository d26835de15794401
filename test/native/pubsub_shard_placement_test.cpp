// Where a cluster's shard channels go, fed slot maps without a server.
#include <gtest/gtest.h>

#include <memory>

#include "redis/command.hpp"
#include "redis/pubsub/shard_placement.hpp"

namespace kesta::redis {
namespace {

Node node(std::uint16_t port) { return {std::make_shared<std::string const>("10.0.0.1"), port}; }

// Three masters over the whole slot range.
SlotMap three(std::uint16_t a = 7001, std::uint16_t b = 7002, std::uint16_t c = 7003) {
  // Both ends of a range are inclusive: 5461 follows 5460, and the last range ends at 16383, the
  // highest of the 16384 slots. A test passes another port to give one range a new master.
  return SlotMap({{0, 5460, node(a)}, {5461, 10922, node(b)}, {10923, 16383, node(c)}});
}

// A channel name whose slot falls in [first, last].
std::string name_in(std::uint16_t first, std::uint16_t last) {
  // The search has no bound and ends at the first name that hashes into the range, so first must
  // not exceed last. It has no randomness: the same range gives the same name on each call.
  for (int i = 0;; ++i) {
    std::string name = "ch" + std::to_string(i);
    std::uint16_t const slot = key_slot(name);
    if (slot >= first && slot <= last) return name;
  }
}

TEST(ShardPlacement, EachChannelGoesToItsSlotsMaster) {
  SlotMap const map = three();
  std::string const low = name_in(0, 5460);
  std::string const high = name_in(10923, 16383);
  ASSERT_TRUE(ShardPlacement::owner(map, low));
  EXPECT_EQ(ShardPlacement::owner(map, low)->port, 7001);
  EXPECT_EQ(ShardPlacement::owner(map, high)->port, 7003);
  // A map without ranges yields an empty result, not a default node.
  EXPECT_FALSE(ShardPlacement::owner(SlotMap{}, low));

  ShardPlacement placement;
  placement.hold(low);
  placement.hold(high);
  // Held but placed nowhere: both move to their owners.
  ShardPlacement::Plan plan = placement.plan(map);
  ASSERT_EQ(plan.moves.size(), 2u);
  for (auto const& move : plan.moves) EXPECT_FALSE(move.from);
  // plan() only proposes moves. A channel counts as settled once placed() records the address it
  // went to, which is why the next plan is empty.
  placement.placed(low, "10.0.0.1:7001");
  placement.placed(high, "10.0.0.1:7003");
  EXPECT_TRUE(placement.plan(map).moves.empty());
}

TEST(ShardPlacement, NewMapsMoveOnlyWhatChanged) {
  std::string const low = name_in(0, 5460);
  std::string const mid = name_in(5461, 10922);
  ShardPlacement placement;
  placement.hold(low);
  placement.hold(mid);
  placement.placed(low, "10.0.0.1:7001");
  placement.placed(mid, "10.0.0.1:7002");

  struct Case {
    char const* what;
    SlotMap map;
    std::size_t moves;
    std::size_t unserved;
  };
  // Slots 5461 to 10922 are left out, so mid has no owner to move to. It must be reported in
  // unserved, not as a move.
  SlotMap gap({{0, 5460, node(7001)}, {10923, 16383, node(7003)}});
  Case const cases[] = {
      {"same owners", three(), 0, 0},
      {"a replica promoted for the first range", three(7101), 1, 0},
      {"the middle range has no owner", gap, 0, 1},
  };
  // The cases share one placement, so planning must not change what is recorded. The promoted map
  // is planned again below and still gives its one move.
  for (Case const& c : cases) {
    ShardPlacement::Plan plan = placement.plan(c.map);
    EXPECT_EQ(plan.moves.size(), c.moves) << c.what;
    EXPECT_EQ(plan.unserved.size(), c.unserved) << c.what;
  }
  ShardPlacement::Plan promoted = placement.plan(three(7101));
  ASSERT_EQ(promoted.moves.size(), 1u);
  EXPECT_EQ(promoted.moves[0].channel, low);
  EXPECT_EQ(promoted.moves[0].from, "10.0.0.1:7001");
  EXPECT_EQ(promoted.moves[0].to.port, 7101);

  // One slot moved alone, by a map that assigns it elsewhere.
  SlotMap moved = three();
  // Only mid's slot changes hands, from 7002 to 7003; the rest of the middle range keeps its
  // master.
  moved.assign(key_slot(mid), node(7003));
  ShardPlacement::Plan single = placement.plan(moved);
  ASSERT_EQ(single.moves.size(), 1u);
  EXPECT_EQ(single.moves[0].channel, mid);
  EXPECT_EQ(single.moves[0].to.port, 7003);
}

TEST(ShardPlacement, LostNodesAndDroppedChannelsArePlacedAgain) {
  std::string const low = name_in(0, 5460);
  // Picks a name that differs from low: if low is "ch0", the other is "x". Its slot doesn't
  // matter, because it is placed by hand on 7009, a node the maps don't have.
  std::string const other = name_in(0, 5460) == "ch0" ? "x" : "ch0";
  ShardPlacement placement;
  placement.hold(low);
  placement.placed(low, "10.0.0.1:7001");
  placement.hold(other);
  placement.placed(other, "10.0.0.1:7009");
  // Losing a node returns the channels recorded there and forgets their place; the channel on 7009
  // keeps its own.
  EXPECT_EQ(placement.unplace_node("10.0.0.1:7001"), std::vector<std::string>{low});
  EXPECT_FALSE(placement.where(low));
  EXPECT_EQ(placement.where(other), "10.0.0.1:7009");
  placement.placed(low, "10.0.0.1:7001");
  placement.unplaced(low);
  EXPECT_FALSE(placement.where(low));
  placement.release(low);
  EXPECT_FALSE(placement.held(low));
  // Released channels are never moved.
  for (auto const& move : placement.plan(three()).moves) EXPECT_NE(move.channel, low);
}

}  // namespace
}  // namespace kesta::redis
