// What one client has learnt of the server's command table: a table entry
// per command name, asked once (COMMAND INFO) and kept for the client's
// life. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "redis/commands/command_info.hpp"

namespace kesta::redis {

// An entry as the generic command, transactions and the blocking pool use
// it: what the table says of the command called (a container's subcommand
// resolved). `known` is false for a name the server does not know.
struct CommandTraits {
  bool known = false;
  bool readonly = false;
  bool blocking = false;
  CommandInfo const* info = nullptr;  // the command's own entry, or null
};

class CommandTable {
 public:
  // The entry for `name` (lower case), if asked before. A null entry: the
  // server does not know the name. An entry, once stored, is never replaced,
  // so pointers into it stay valid while the table lives.
  std::optional<std::shared_ptr<CommandInfo const>> find(std::string const& name) const;
  void store(std::string name, std::shared_ptr<CommandInfo const> info);
  // The server refused COMMAND INFO (an ACL without it): kept, so that it
  // is not asked again for every call.
  void refuse(std::string why);
  std::optional<std::string> refusal() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<CommandInfo const>> entries_;
  std::optional<std::string> refusal_;
};

// What `entry` (the container's entry for a container) says of the call
// whose arguments begin with `name` and `sub`.
CommandTraits traits_of(CommandInfo const* entry, std::string_view sub);

}  // namespace kesta::redis
