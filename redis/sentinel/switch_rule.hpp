// Which connections a switch announcement sends elsewhere.
#pragma once

#include <string>

#include "redis/config.hpp"

namespace kesta::redis {

// A master's connection follows the switch; a replica's leaves the replica
// that became the master for another replica.
inline bool leaves_on_switch(SentinelRole role, std::string const& serving, Node const& announced) {
  bool const at_new_master = serving == node_address(announced);
  return role == SentinelRole::Master ? !at_new_master : at_new_master;
}

}  // namespace kesta::redis
