// A call given as its words (one command, or the commands of a
// transaction) and what must be learnt of it before it can be routed: the
// table entries of names not seen yet, the keys of commands whose
// specifications are incomplete. No I/O: the client asks the server what
// next() names, hands the answers back and asks again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "redis/commands/command_table.hpp"
#include "redis/error.hpp"
#include "redis/resp/value.hpp"

namespace kesta::redis {

using Words = std::vector<std::string>;

class CallPlan {
 public:
  // With `key_prefix`, every key goes out with the prefix in front, and
  // the slot is that of the prefixed keys.
  CallPlan(std::vector<Words> commands, bool transaction, bool clustered,
           std::string_view key_prefix = {});

  // COMMAND INFO of these names (each once, as the caller spelled it).
  struct AskInfo {
    std::vector<std::string> names;
  };
  // COMMAND GETKEYS of these commands (their places in commands()).
  struct AskKeys {
    std::vector<std::size_t> commands;
  };
  struct Refuse {
    Error error;
  };
  struct Route {
    std::optional<std::uint16_t> slot;  // none: keyless, or not a cluster
    bool read_only = false;
    bool isolated = false;  // runs on a blocking connection
    // Keyless and meant for every master: the policy that joins the replies.
    std::optional<ResponsePolicy> fan_out;
  };
  using Step = std::variant<AskInfo, AskKeys, Refuse, Route>;

  // What comes next, from what `table` holds now. Once every key is known
  // the prefix goes on them (once).
  Step next(CommandTable const& table);

  // Adds the names this call needs that `table` has not been asked for
  // and `seen` does not hold yet: calls waiting together ask at once.
  void unknown_names(CommandTable const& table, std::vector<std::string>& names,
                     std::unordered_set<std::string>& seen) const;

  // What COMMAND GETKEYS answered for command `at`: its keys (none for an
  // error reply: keyless as far as anyone can tell).
  void keys_learnt(std::size_t at, Value const& reply);

  std::vector<Words> const& commands() const noexcept { return commands_; }
  bool transaction() const noexcept { return transaction_; }

 private:
  std::vector<Words> commands_;
  // By command: the keys GETKEYS named, once asked.
  std::vector<std::optional<std::vector<std::string>>> asked_keys_;
  bool transaction_;
  bool clustered_;
  std::string key_prefix_;
  bool prefixed_ = false;
  // Where it goes, once the prefix is on its keys: decided for good then.
  std::optional<Route> routed_;
};

// Stores what COMMAND INFO `names` answered: an entry (or "unknown") per
// name, or the refusal when the server refused the command itself.
void learn_command_info(CommandTable& table, std::vector<std::string> const& names,
                        std::vector<Value> const& replies);

// The refusal of a command whose keys cannot be learnt: to route it in a
// cluster, or to prefix them.
Error table_refused(std::string_view why, bool for_prefix = false);

}  // namespace kesta::redis
