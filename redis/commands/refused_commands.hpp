// Commands the generic command refuses because they would change the
// connection every call shares, or leave it without a reply, each with what
// to use instead. No I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesta::redis {

// The text of the refusal for `args` (the name first), or none.
std::optional<std::string> refusal_of(std::vector<std::string> const& args);

}  // namespace kesta::redis
