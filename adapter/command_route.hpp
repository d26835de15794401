// Any command given as its words, handed to the protocol client, which
// routes it by the server's command table in the order the calls were made.
#pragma once

#include <string>
#include <vector>

#include "adapter/client.hpp"

namespace kesta::adapter {

using Words = std::vector<std::string>;

// The reply as the server sent it; an error frame as the whole reply fails
// the call, one inside an array stays.
void run_command(Handle const& client, Words args, redis::ReplyHandler done);

}  // namespace kesta::adapter
