/*
 * Forwards a command's words and its completion callback to the client.
 */
#include "adapter/command_route.hpp"

namespace kesta::adapter {

void run_command(Handle const& client, Words args, redis::ReplyHandler done) {
  client->execute_command(std::move(args), std::move(done));
}

}  // namespace kesta::adapter
