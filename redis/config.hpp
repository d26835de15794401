// Where the deployment is and how to talk to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kesta::redis {

struct Node {
  // Shared and immutable: copies of a descriptor share the text.
  std::shared_ptr<const std::string> host;
  std::uint16_t port = 0;
};

struct Centralized {
  Node node;
};
struct Clustered {
  std::vector<Node> nodes;
};
// Part of the configuration record; nothing builds it (the router refuses
// it with a configuration error).
struct Sentinel {
  std::vector<Node> nodes;
  std::string master_name;
};
using ServerAddress = std::variant<Centralized, Clustered, Sentinel>;

enum class Protocol : std::uint8_t { Resp2, Resp3 };
// Part of the configuration record; only Block is ever set. The commands it
// concerns are marked with Command::mark_blocking.
enum class BlockingPolicy : std::uint8_t { Block, Error, Interrupt };

struct ReconnectPolicy {
  unsigned max_attempts = 6;
  std::chrono::milliseconds delay{1};
  std::chrono::milliseconds max_jitter{99};  // uniform 0..max_jitter added
};

struct Config {
  ServerAddress server = Centralized{};
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::uint8_t> database;
  Protocol protocol = Protocol::Resp3;
  bool fail_fast = true;
  BlockingPolicy blocking = BlockingPolicy::Block;
  ReconnectPolicy reconnect;
  unsigned max_attempts_per_command = 3;
  unsigned max_redirections = 5;
  std::chrono::milliseconds command_timeout{0};  // 0: none
  std::chrono::milliseconds connect_timeout{10000};
};

}  // namespace kesta::redis
