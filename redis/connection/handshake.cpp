#include "redis/connection/handshake.hpp"

namespace kesta::redis {

std::vector<Command> handshake_commands(Config const& config) {
  std::vector<Command> commands;
  bool const has_password = config.password.has_value();
  if (config.protocol == Protocol::Resp3) {
    Command hello("HELLO");
    hello.arg("3");
    if (has_password) {
      hello.arg("AUTH").arg(config.username ? *config.username : "default").arg(*config.password);
    }
    commands.push_back(std::move(hello));
  } else if (has_password) {
    Command auth("AUTH");
    if (config.username) auth.arg(*config.username);
    auth.arg(*config.password);
    commands.push_back(std::move(auth));
  }
  if (config.database) {
    Command select("SELECT");
    select.arg(static_cast<std::int64_t>(*config.database));
    commands.push_back(std::move(select));
  }
  return commands;
}

}  // namespace kesta::redis
