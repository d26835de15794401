/*
 * Decides from the built command alone whether it must fail locally, giving the error or nullopt.
 */
#include "redis/commands/checks.hpp"

#include <algorithm>
#include <cctype>

namespace kesta::redis {

namespace {

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Error> check_before_sending(Command const& command) {
  // An argument the encoder refused was replaced by a placeholder, so this error comes first.
  if (command.refusal()) return command.refusal();
  // argc counts the command name, so 1 means no key.
  if (command.argc() <= 1 &&
      (same_word(command.name(), "DEL") || same_word(command.name(), "EXISTS"))) {
    return Error{ErrorKind::InvalidArgument, std::string(details::kKeyRequired)};
  }
  return std::nullopt;
}

}  // namespace kesta::redis
