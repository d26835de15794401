// MULTI, the commands and EXEC as one request: written together on one
// connection, with nothing of another call between them.
#pragma once

#include <vector>

#include "adapter/command_route.hpp"

namespace kesta::client {

// One entry per command: its reply, or an error frame for a command that
// failed inside EXEC. A command refused while queuing fails the whole call
// with the server's EXECABORT text; nothing was applied. In a cluster every
// key must hash to one slot, checked before anything is sent. Empty: [] at
// once, nothing sent.
void run_transaction(Handle const& client, std::vector<Words> commands, redis::BatchHandler done);

}  // namespace kesta::client
