// Which commands of a generic call run on a blocking connection: those the
// server's command table flags `blocking` (BLPOP, BRPOP, BLMOVE, BZPOPMIN,
// ...), XREAD and XREADGROUP when they carry BLOCK, and WAIT and WAITAOF,
// which block without the flag.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::redis {

// `name` is the command word in any case; `args` follow it. `flagged`: the
// command's table entry has the `blocking` flag.
bool runs_on_blocking_connection(std::string_view name, std::span<std::string_view const> args,
                                 bool flagged) noexcept;
// The commands of Redis itself that the table flags `blocking`, for a client
// that may not ask the table (an ACL without COMMAND).
bool blocking_by_name(std::string_view name) noexcept;

// The same for a call given as its words, the name first.
bool runs_on_blocking_connection(std::vector<std::string> const& words, bool flagged);

}  // namespace kesta::redis
