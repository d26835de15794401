/*
 * Turns the nested arrays of a CLUSTER SLOTS reply into slot ranges, checking types, lengths and
 * numbers before they are read or narrowed to 16 bits. A bad range or master fails the whole reply
 * with a Cluster error. Ranges keep the reply's order and may overlap; a SlotMap built from them
 * gives a shared slot to the later one.
 */
#include "redis/cluster/slots_reply.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kesta::redis {

namespace {

Error bad_reply(std::string_view why) {
  return Error{ErrorKind::Cluster, "Invalid CLUSTER SLOTS reply: " + std::string(why)};
}

}  // namespace

Result<std::vector<SlotRange>> parse_cluster_slots(Value const& reply, Node const& asked) {
  if (reply.type != Type::Array) return bad_reply("not an array.");
  std::vector<SlotRange> ranges;
  for (Value const& entry : reply.elements) {
    // First slot, last slot and master are required; an entry of exactly three elements has no
    // replicas.
    if (entry.type != Type::Array || entry.elements.size() < 3)
      return bad_reply("short slot range.");
    Value const& first = entry.elements[0];
    Value const& last = entry.elements[1];
    Value const& master = entry.elements[2];
    // Since first is at least 0 and last at least first, testing last against kSlotCount bounds
    // both. A range of 5 to 5 is one slot, and 16383 is the highest last accepted.
    if (first.type != Type::Integer || last.type != Type::Integer || first.integer < 0 ||
        last.integer < first.integer || last.integer >= static_cast<std::int64_t>(kSlotCount)) {
      return bad_reply("slot numbers out of range.");
    }
    if (master.type != Type::Array || master.elements.size() < 2 ||
        !master.elements[0].is_string() || master.elements[1].type != Type::Integer ||
        master.elements[1].integer <= 0 || master.elements[1].integer > 65535) {
      return bad_reply("bad node entry.");
    }
    SlotRange range;
    range.first = static_cast<std::uint16_t>(first.integer);
    range.last = static_cast<std::uint16_t>(last.integer);
    // Only the host falls back to the asked node; the port is taken from the entry.
    std::string const& host = master.elements[0].bytes;
    // "?" is what a node answers when it does not know its own endpoint.
    range.master.host =
        (host.empty() || host == "?") ? asked.host : std::make_shared<const std::string>(host);
    range.master.port = static_cast<std::uint16_t>(master.elements[1].integer);
    // Then its replicas, each as its master is given; one that cannot be
    // read is left out rather than failing the map.
    for (std::size_t at = 3; at < entry.elements.size(); ++at) {
      Value const& replica = entry.elements[at];
      if (replica.type != Type::Array || replica.elements.size() < 2 ||
          !replica.elements[0].is_string() || replica.elements[1].type != Type::Integer ||
          replica.elements[1].integer <= 0 || replica.elements[1].integer > 65535)
        continue;
      std::string const& replica_host = replica.elements[0].bytes;
      Node node;
      node.host = (replica_host.empty() || replica_host == "?")
                      ? asked.host
                      : std::make_shared<const std::string>(replica_host);
      node.port = static_cast<std::uint16_t>(replica.elements[1].integer);
      range.replicas.push_back(std::move(node));
    }
    ranges.push_back(std::move(range));
  }
  // An empty array is a success with no ranges, not an error.
  return ranges;
}

}  // namespace kesta::redis
