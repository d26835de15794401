// One reply from the replies of a command sent to several nodes, as its
// response tip says. No I/O.
#pragma once

#include <string>
#include <vector>

#include "redis/commands/command_info.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

struct NodeReply {
  std::string address;  // "host:port"
  // An error frame stays a Value; a failure to get any reply is an Error.
  Result<Value> reply = Value::nil();
};

// An error frame in the combined reply's place fails it, as for one node.
Result<Value> combine_replies(ResponsePolicy policy, std::vector<NodeReply> replies);

}  // namespace kesta::redis
