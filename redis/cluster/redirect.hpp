// Cluster error replies that tell the client to go elsewhere or try later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesta::redis {

struct Redirect {
  enum class Kind { Moved, Ask };
  Kind kind = Kind::Moved;
  std::uint16_t slot = 0;
  std::string host;  // empty: the node that answered
  std::uint16_t port = 0;
};

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>".
std::optional<Redirect> parse_redirect(std::string_view error_text);

// TRYAGAIN, CLUSTERDOWN and LOADING: the server ran nothing, and the same
// command may succeed a moment later.
bool is_transient_cluster_error(std::string_view error_text) noexcept;

}  // namespace kesta::redis
