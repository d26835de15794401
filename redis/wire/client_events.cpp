/*
 * Gives each connection role its fixed lower-case name.
 */
#include "redis/wire/client_events.hpp"

namespace kesta::redis {

std::string_view role_name(ConnectionRole role) noexcept {
  switch (role) {
    case ConnectionRole::Command:
      return "command";
    case ConnectionRole::Blocking:
      return "blocking";
    case ConnectionRole::Subscriber:
      return "subscriber";
    case ConnectionRole::Sentinel:
      return "sentinel";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "command";
}

}  // namespace kesta::redis
