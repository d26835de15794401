// MULTI, the commands and EXEC as one request: written together on one
// connection, with nothing of another call between them.
#pragma once

#include <vector>

#include "adapter/command_route.hpp"

namespace kesta::adapter {

// One entry per command: its reply, or an error frame for a command that
// failed inside EXEC. A command refused while queuing fails the whole call
// with the server's EXECABORT text, naming the first command refused;
// nothing was applied. In a cluster every key must hash to one slot,
// checked before anything is sent. Empty: [] at once, nothing sent.
void run_transaction(Handle const& client, std::vector<Words> commands, redis::BatchHandler done);

// The entries from the replies of MULTI, the commands and EXEC.
redis::Result<std::vector<redis::Value>> transaction_results(
    redis::Result<std::vector<redis::Value>> outcome, std::vector<std::string> const& names);

}  // namespace kesta::adapter
