// What the cache makes of a call before it is sent: a read it may answer
// (the entry's name and the key, as they go on the wire), or a write whose
// keys' entries go at once, so that no later read of this client is served
// from before its own write. No I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "redis/cache/reply_cache.hpp"
#include "redis/command.hpp"
#include "redis/command_batch.hpp"
#include "redis/commands/command_table.hpp"

namespace kesta::redis {

struct CachedRead {
  std::string name;  // the entry: reply shape and wire bytes, keys prefixed
  std::string key;   // prefixed
};

// A typed method's command (keys marked, not prefixed yet): GET, EXISTS of
// one key, HGET and the other single-key reads the client sends may be
// answered; a command that is no read drops its keys.
std::optional<CachedRead> typed_read(ReplyCache& cache, Command const& command);

// A command given as its words, judged by what `table` knows now: one the
// table flags readonly, with exactly one key and no nondeterministic
// output, may be answered; a write drops its keys, or everything when its
// keys cannot be named here (a name not looked up yet, incomplete key
// specifications, a keyless write such as FLUSHALL).
std::optional<CachedRead> words_read(ReplyCache& cache, CommandTable const& table,
                                     std::vector<std::string> const& words);

// Commands encoded already (xaddLi): unless they only read, their keys'
// entries go.
void batch_written(ReplyCache& cache, EncodedBatch const& batch);

// The commands of a transaction: none is answered; their writes drop as above.
void words_written(ReplyCache& cache, CommandTable const& table,
                   std::vector<std::vector<std::string>> const& commands);

}  // namespace kesta::redis
