// The commands that open every connection, pipelined in one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "redis/command.hpp"
#include "redis/config.hpp"

namespace kesta::redis {

// RESP3: HELLO 3 [AUTH user pass]. RESP2: no HELLO, AUTH [user] pass.
// A client name goes in HELLO's SETNAME, or in CLIENT SETNAME under RESP2.
// Then SELECT when a database is given.
std::vector<Command> handshake_commands(Config const& config);

// A server's error text for a refused handshake, without the password:
// servers quote an unknown HELLO or AUTH with its arguments (cut at some
// length), and error texts reach JavaScript. `handshake` is the encoded
// handshake that was sent.
std::string redact_handshake_error(std::string_view handshake, std::string text);

}  // namespace kesta::redis
