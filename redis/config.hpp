// Where the deployment is and how to talk to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/cache/cache_settings.hpp"

namespace kesta::redis {

class ClientObserver;

struct Node {
  // Shared and immutable: copies of a descriptor share the text.
  std::shared_ptr<const std::string> host;
  std::uint16_t port = 0;
};

// "host:port": how redirections name a node, and the key of its connection.
inline std::string node_address(Node const& node) {
  std::string address = node.host ? *node.host : std::string();
  address.push_back(':');
  address.append(std::to_string(node.port));
  return address;
}

struct Centralized {
  Node node;
};
struct Clustered {
  std::vector<Node> nodes;
};

enum class Protocol : std::uint8_t { Resp2, Resp3 };
// Part of the configuration record; only Block is ever set. The commands it
// concerns are marked with Command::mark_blocking.
enum class BlockingPolicy : std::uint8_t { Block, Error, Interrupt };

struct ReconnectPolicy {
  static constexpr unsigned kUnlimited = ~0u;
  unsigned max_attempts = 6;  // kUnlimited: never gives up
  std::chrono::milliseconds delay{1};
  std::chrono::milliseconds max_jitter{99};  // uniform 0..max_jitter added
  // When set, the wait before attempt n (from 0) is uniform in
  // [delay, min(max_delay, delay * 2^n)] and max_jitter is not used.
  std::optional<std::chrono::milliseconds> max_delay;
};

// TLS on every connection. PEM texts are kept as given; empty means none.
struct TlsConfig {
  std::vector<std::string> ca;  // none: ca_file, else the default bundle
  std::string ca_file;          // a bundle to read when connecting (SSL_CERT_FILE)
  std::string cert;
  std::string key;
  std::optional<std::string> servername;  // checked name and SNI; else the host
  bool verify = true;
};

// A master (or one of its replicas) found through the sentinels that watch
// it. The credentials and TLS here are the sentinels' own; the data nodes
// use the client's.
enum class SentinelRole : std::uint8_t { Master, Replica };
struct Sentinel {
  std::vector<Node> nodes;
  std::string master_name;
  SentinelRole role = SentinelRole::Master;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<TlsConfig> tls;
};
using ServerAddress = std::variant<Centralized, Clustered, Sentinel>;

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
  // Off unless asked for: the defaults above are the whole of today's client.
  std::optional<TlsConfig> tls;
  std::chrono::milliseconds keep_alive{0};     // TCP keepalive idle time; 0: off
  std::chrono::milliseconds ping_interval{0};  // PING after this long idle; 0: off
  std::optional<std::string> name;             // CLIENT SETNAME in the handshake
  // Blocking commands marked for it run on connections of their own, at
  // most this many per node; with isolate_blocking, every blocking one does.
  unsigned blocking_connections = 8;
  bool isolate_blocking = false;
  // Told of connections made and lost, reconnections, the stop and map
  // changes; none: nothing is reported.
  std::shared_ptr<ClientObserver> observer;
  // Put in front of every key of every call on the wire (not of channels);
  // empty: none.
  std::string key_prefix;
  // In a cluster, calls that only read go to the replicas of their slot's
  // master in turn (on connections that sent READONLY).
  bool read_from_replicas = false;
  // Replies of reads kept while the server tracks their keys (RESP3 only);
  // none: every read goes to the server.
  std::optional<CacheSettings> cache;
};

}  // namespace kesta::redis
