// What the server's command table (COMMAND INFO) says about one command:
// its flags, where its keys are, and its tips. Parsed from the reply in
// either protocol; no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp/value.hpp"

namespace kesta::redis {

// One key specification: where the search for keys begins, then how the
// keys are found from there.
struct KeySpec {
  enum class Begin : std::uint8_t { Index, Keyword, Unknown };
  enum class Find : std::uint8_t { Range, KeyNum, Unknown };
  Begin begin = Begin::Unknown;
  std::int64_t index = 0;  // Index: the argument's position (negative: from the end)
  std::string keyword;     // Keyword: the word after which the keys start
  std::int64_t startfrom = 0;
  Find find = Find::Unknown;
  std::int64_t lastkey = 0;  // Range: relative to the first key; negative: from the end
  std::int64_t keystep = 1;
  std::int64_t limit = 0;
  std::int64_t keynumidx = 0;  // KeyNum: where the count is, relative to the start
  std::int64_t firstkey = 1;
  bool incomplete = false;  // the server says some keys may not be found this way
  bool not_key = false;     // a channel, say: not a key, yet it decides the slot
};

enum class RequestPolicy : std::uint8_t { Default, AllShards, AllNodes, MultiShard, Special };

enum class ResponsePolicy : std::uint8_t {
  Default,  // arrays concatenated, maps merged
  OneSucceeded,
  AllSucceeded,
  AggLogicalAnd,
  AggLogicalOr,
  AggMin,
  AggMax,
  AggSum,
  Special,
};

struct CommandInfo {
  std::string name;  // lower case; "object|encoding" for a subcommand
  bool readonly = false;
  bool blocking = false;
  bool write = false;
  bool movablekeys = false;
  // From the older first/last/step fields: used when there are no specs.
  std::int64_t first_key = 0;
  std::int64_t last_key = 0;
  std::int64_t key_step = 0;
  std::vector<KeySpec> key_specs;
  RequestPolicy request_policy = RequestPolicy::Default;
  ResponsePolicy response_policy = ResponsePolicy::Default;
  // The tip nondeterministic_output: two calls may answer differently with
  // nothing changed between them (RANDOMKEY, TIME), so no reply is reused.
  bool nondeterministic_output = false;
  std::vector<CommandInfo> subcommands;

  // The subcommand `sub` (any case) of this container, or null.
  CommandInfo const* subcommand(std::string_view sub) const noexcept;
};

// Lower-case ASCII copy: command names are case-insensitive.
std::string lower_ascii(std::string_view text);

// One entry of a COMMAND INFO reply. Nil (an unknown command) and anything
// malformed give nullopt.
std::optional<CommandInfo> parse_command_info(Value const& entry);

}  // namespace kesta::redis
