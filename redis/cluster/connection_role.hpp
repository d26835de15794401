// What a connection to a node is for. A node may hold one connection of each
// role; a role may also serve a node that holds no data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesta::redis {

enum class Role : std::uint8_t {
  Command,  // the multiplexed connection every call goes through
};

inline constexpr std::size_t kRoleCount = 1;

}  // namespace kesta::redis
