// What a connection to a node is for. A node may hold one connection of
// each role; a role may also serve a node that holds no data (a Sentinel
// watched for announcements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kesta::redis {

enum class ConnectionRole : std::uint8_t { Command, Blocking, Subscriber, Sentinel };

inline constexpr std::size_t kConnectionRoles = 4;

// "command", "blocking", "subscriber", "sentinel".
std::string_view role_name(ConnectionRole role) noexcept;

}  // namespace kesta::redis
