// The commands that open every connection, pipelined in one write.
#pragma once

#include <vector>

#include "redis/command.hpp"
#include "redis/config.hpp"

namespace kesta::redis {

// RESP3: HELLO 3 [AUTH user pass]. RESP2: no HELLO, AUTH [user] pass.
// Then SELECT when a database is given. Never CLIENT SETNAME.
std::vector<Command> handshake_commands(Config const& config);

}  // namespace kesta::redis
