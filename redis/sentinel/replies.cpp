/*
 * Turns reply trees into nodes and roles by checking the shape before reading any element, so odd
 * input gives an empty result or an error instead of a bad access. Listings go entry by entry
 * through field() and entry_node(), and host and port pairs end in make_node(), which copies the
 * host so that the node outlives the reply.
 */
#include "redis/sentinel/replies.hpp"

#include <charconv>
#include <memory>

namespace kesta::redis {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "6379x" reads 6379 but is refused. Zero and values above 65535 are refused before the
  // narrowing cast.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Node> make_node(std::string_view host, std::string_view port) {
  auto number = parse_port(port);
  if (host.empty() || !number) return std::nullopt;
  return Node{std::make_shared<std::string const>(host), *number};
}

// One entry of a SENTINEL listing: field names and values alternate, in an
// array (RESP2) or a map (RESP3, whose elements alternate the same way).
std::optional<std::string_view> field(Value const& entry, std::string_view name) {
  // Testing i + 1 leaves out a last name without a value, so an odd count cannot read past the
  // end.
  for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
    Value const& key = entry.elements[i];
    Value const& value = entry.elements[i + 1];
    if (key.is_string() && key.bytes == name && value.is_string()) return value.bytes;
  }
  return std::nullopt;
}

std::optional<Node> entry_node(Value const& entry) {
  auto host = field(entry, "ip");
  auto port = field(entry, "port");
  if (!host || !port) return std::nullopt;
  return make_node(*host, *port);
}

bool listed_healthy(Value const& entry) {
  // A listing without flags counts as healthy. Flags come joined in one string, hence the
  // substring search: "s_down,slave" is refused.
  std::string_view const flags = field(entry, "flags").value_or("");
  for (std::string_view bad : {"s_down", "o_down", "disconnected"}) {
    if (flags.find(bad) != std::string_view::npos) return false;
  }
  // Not master-link-status: sentinels refresh it every ten seconds only, so
  // just after a failover it still says "err" for replicas already in sync.
  return true;
}

}  // namespace

Result<std::optional<Node>> parse_master_address(Value const& reply) {
  // Nil is a successful answer holding no node, which lets the resolver tell an unknown name from
  // a sentinel that failed.
  if (reply.type == Type::Nil) return std::optional<Node>();
  if (reply.is_error()) return server_error(reply.bytes);
  if (reply.is_aggregate() && reply.elements.size() == 2 && reply.elements[0].is_string() &&
      reply.elements[1].is_string()) {
    if (auto node = make_node(reply.elements[0].bytes, reply.elements[1].bytes))
      return std::optional<Node>(std::move(node));
  }
  return Error{ErrorKind::Sentinel, "Invalid SENTINEL get-master-addr-by-name reply."};
}

std::vector<Node> parse_sentinels(Value const& reply) {
  std::vector<Node> nodes;
  if (!reply.is_aggregate()) return nodes;
  for (Value const& entry : reply.elements) {
    // An entry without a usable address is skipped and the rest still count.
    if (auto node = entry_node(entry)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<Node> parse_healthy_replicas(Value const& reply) {
  std::vector<Node> nodes;
  if (!reply.is_aggregate()) return nodes;
  for (Value const& entry : reply.elements) {
    if (!listed_healthy(entry)) continue;
    if (auto node = entry_node(entry)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

NodeRole parse_role(Value const& reply) {
  if (!reply.is_aggregate() || reply.elements.empty() || !reply.elements[0].is_string())
    return NodeRole::Other;
  std::string const& role = reply.elements[0].bytes;
  if (role == "master") return NodeRole::Master;
  if (role == "slave" || role == "replica") return NodeRole::Replica;
  return NodeRole::Other;
}

// "message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"
std::optional<Node> parse_switch_master(Value const& message, std::string_view name) {
  if (!message.is_aggregate() || message.elements.size() != 3) return std::nullopt;
  Value const& kind = message.elements[0];
  Value const& payload = message.elements[2];
  if (!kind.is_string() || kind.bytes != "message" || !payload.is_string()) return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view rest = payload.bytes;
  // On the last word find() gives npos, substr() takes what is left and the loop ends. Two spaces
  // in a row yield an empty word, which changes the count and so rejects the message.
  while (!rest.empty()) {
    std::size_t const space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // For "m h1 6379 h2 6380" and the name "m", words 3 and 4 give h2 at port 6380.
  if (words.size() != 5 || words[0] != name) return std::nullopt;
  return make_node(words[3], words[4]);
}

}  // namespace kesta::redis
