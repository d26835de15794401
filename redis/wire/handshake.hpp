// The commands that open every connection, pipelined in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "redis/command.hpp"
#include "redis/config.hpp"

namespace kesta::redis {

// RESP3: HELLO 3 [AUTH user pass]. RESP2: no HELLO, AUTH [user] pass.
// A client name goes in HELLO's SETNAME, or in CLIENT SETNAME under RESP2.
// Then SELECT when a database is given. With `tracking` (a command
// connection of a client with a cache), CLIENT TRACKING ON last.
std::vector<Command> handshake_commands(Config const& config, bool tracking = false);

// The handshake as it goes on the wire, and where the arguments of the
// command carrying the password lie in it, kept while encoding so that a
// server's echo of that command can be told from the server's own words.
struct Handshake {
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string bytes;
  std::size_t count = 0;  // commands in `bytes`
  // The arguments after the command name, in the order sent; empty when no
  // password is sent. `password` indexes them.
  std::vector<Span> login;
  std::size_t password = 0;

  std::string_view login_arg(std::size_t i) const {
    return std::string_view(bytes).substr(login[i].offset, login[i].length);
  }
};

Handshake encode_handshake(Config const& config, bool tracking = false);

// A server's error text for a refused handshake, without the password.
// Servers quote a refused command with its arguments, each in quotes and
// possibly cut short; only such an echo of the sent login arguments, in
// order, has its password replaced with "(redacted)". Every other word of
// the text is the server's and stays as it is.
std::string redact_handshake_error(Handshake const& handshake, std::string text);

}  // namespace kesta::redis
