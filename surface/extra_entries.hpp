// How a kesta/extra call of several commands hands its replies over: one
// entry per reply, an error frame staying an entry.
#pragma once

#include <vector>

#include "binding/convert/reply_value.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"

namespace kesta::surface {

using Entries = std::vector<binding::WholeReply>;

// `Owner`: the owner of a binding::PendingCall<Entries>.
template <class Owner>
struct EntriesAnswer {
  Owner call;
  bool bytes = false;
  void operator()(redis::Result<std::vector<redis::Value>> replies) {
    if (!replies) return call.deliver(binding::ModuleError::from_client(replies.error()));
    Entries entries;
    entries.reserve(replies.value().size());
    for (redis::Value& reply : replies.value()) entries.push_back({std::move(reply), bytes});
    call.deliver(std::move(entries));
  }
};

}  // namespace kesta::surface
