// Reads from replicas in a cluster, decided by hand: which node a call goes
// to, from the replicas the slot map names.
#include <gtest/gtest.h>

#include "redis/cluster/slots_reply.hpp"
#include "redis/cluster/topology.hpp"

namespace kesta::redis {
namespace {

using Time = Topology::Time;

Node node(std::uint16_t port) {
  return Node{std::make_shared<const std::string>("127.0.0.1"), port};
}

Value endpoint(std::uint16_t port) {
  return Value::array({Value::bulk("127.0.0.1"), Value::integer_value(port), Value::bulk("id")});
}

std::unique_ptr<Topology> replica_reading(bool on) {
  Config config;
  config.server = Clustered{{node(7001)}};
  config.read_from_replicas = on;
  return Topology::make(config);
}

TEST(ReplicaReads, TheMapKeepsEachMastersReplicas) {
  Value reply = Value::array({Value::array({Value::integer_value(0), Value::integer_value(16383),
                                            endpoint(7001), endpoint(7004), endpoint(7005)})});
  auto ranges = parse_cluster_slots(reply, node(7001));
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges.value().size(), 1u);
  ASSERT_EQ(ranges.value()[0].replicas.size(), 2u);
  SlotMap map(ranges.value());
  EXPECT_EQ(map.replicas_of(0).size(), 2u);
  EXPECT_EQ(map.replicas_of(0)[1].port, 7005);
}

TEST(ReplicaReads, ReadsGoToReplicasInTurnWritesToTheMaster) {
  Time const now = Time{} + std::chrono::hours(1);
  for (bool on : {false, true}) {
    auto topology = replica_reading(on);
    NodeTable nodes;
    SlotRange range{0, 16383, node(7001), {node(7004), node(7005)}};
    topology->slot_map()->take(SlotMap({range}), 0);
    nodes[nodes.id_for(node(7001))].master = true;
    Request read;
    read.slot = 10;
    read.read_only = true;
    Request write;
    write.slot = 10;
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < 4; ++i)
      seen.push_back(nodes[*topology->route(read, nodes, now).id].node.port);
    if (on) {
      EXPECT_EQ(seen, (std::vector<std::uint16_t>{7004, 7005, 7004, 7005}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::uint16_t>{7001, 7001, 7001, 7001}));
    }
    EXPECT_EQ(nodes[*topology->route(write, nodes, now).id].node.port, 7001);
    if (!on) continue;

    // A replica down until later, or one that answered MOVED, is passed
    // over; with none left the master serves.
    NodeId const first = nodes.id_for(node(7004));
    NodeId const second = nodes.id_for(node(7005));
    nodes.lost(first, now, std::chrono::milliseconds(500));
    EXPECT_EQ(nodes[*topology->route(read, nodes, now).id].node.port, 7005);
    nodes[second].reads_refused = true;
    EXPECT_EQ(nodes[*topology->route(read, nodes, now).id].node.port, 7001);
    // Its wait over, the replica is tried again.
    EXPECT_EQ(nodes[*topology->route(read, nodes, now + std::chrono::seconds(1)).id].node.port,
              7004);
    // A redirection's target and ASKING go where they are sent.
    Request asked;
    asked.slot = 10;
    asked.read_only = true;
    asked.asking = true;
    asked.route.target = "127.0.0.1:7002";
    EXPECT_EQ(nodes[*topology->route(asked, nodes, now).id].node.port, 7002);
  }
}

}  // namespace
}  // namespace kesta::redis
