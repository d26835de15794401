// Refusals made before a command is written: nothing reaches the server.
#pragma once

#include <optional>

#include "redis/command.hpp"
#include "redis/error.hpp"

namespace kesta::redis {

// An argument the encoder refused, or DEL / EXISTS without a key.
std::optional<Error> check_before_sending(Command const& command);

}  // namespace kesta::redis
