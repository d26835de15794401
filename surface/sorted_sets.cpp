// Sorted-set updates and point reads: zadd, zaddNx, zaddXx, zincr, zincrby,
// zrem, zscore. Each method: its argument forms, the command it builds, its
// result form (named where the method is exported).
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"
#include "forms/scored_members.hpp"

namespace kesta::surface {

namespace {

using binding::ModuleError;
using binding::read_bin;
using binding::read_bins;
using binding::read_double;
using binding::read_optional_double;
using binding::read_scored_members;
using forms::Bin;
using forms::Bins;
using forms::ScoredMembers;
using redis::Command;

inline constexpr char const* kScoreWithMany = "A score can only be given with a single member";

// The condition token of each zadd method; empty for none.
inline constexpr std::string_view kAlways = "";
inline constexpr std::string_view kNx = "NX";
inline constexpr std::string_view kXx = "XX";

struct AddScores {
  Command& command;
  void operator()(forms::MemberScores const& scores) const {
    for (auto const& [member, score] : scores) command.arg_double(score).arg(member);
  }
  void operator()(forms::ScoredList const& list) const {
    for (auto const& [member, score] : list) forms::arg(command.arg_double(score), member);
  }
  void operator()(Bin const&) const {}
};

// zadd*(key: Bin, members: ScoredMembers, score?: double)
//   one member, score      -> ZADD key [NX|XX] score member
//   member map, no score   -> ZADD key [NX|XX] score member [...] (map order)
//   scored list, no score  -> ZADD key [NX|XX] score member [...] (list order)
//   one member, no score   -> ZREM key member
//   member map or scored list, and a score -> rejects, nothing is sent
// -> count
template <std::string_view const& Condition>
binding::Expected<Command> zadd(Bin const& key, ScoredMembers const& members,
                                std::optional<double> score) {
  auto const* single = std::get_if<Bin>(&members);
  // A score beside many members has no meaning.
  if (single == nullptr && score) return ModuleError(napi_invalid_arg, kScoreWithMany);
  if (single != nullptr && !score) {
    Command command("ZREM");
    forms::arg(forms::key(command, key), *single);
    return command;
  }
  Command command("ZADD");
  forms::key(command, key);
  if (!Condition.empty()) command.arg(Condition);
  if (single != nullptr)
    forms::arg(command.arg_double(*score), *single);
  else
    std::visit(AddScores{command}, members);
  return command;
}

// zincrby(key: Bin, member: Bin, incr: double) -> ZINCRBY key incr member -> double
Command zincrby(Bin const& key, Bin const& member, double incr) {
  Command command("ZINCRBY");
  forms::arg(forms::key(command, key).arg_double(incr), member);
  return command;
}

// zincr(key: Bin, member: Bin) -> ZINCRBY key 1 member -> double
Command zincr(Bin const& key, Bin const& member) { return zincrby(key, member, 1.0); }

// zrem(key: Bin, members: Bins) -> ZREM key member [member ...] -> count
Command zrem(Bin const& key, Bins const& members) {
  Command command("ZREM");
  forms::args(forms::key(command, key), members);
  return command;
}

// zscore(key: Bin, member: Bin) -> ZSCORE key member -> optional double
Command zscore(Bin const& key, Bin const& member) {
  Command command("ZSCORE");
  forms::arg(forms::key(command, key), member);
  return command;
}

}  // namespace

KESTA_EXPORT(KestaMethod, zadd,
             &binding::kesta_command<&zadd<kAlways>, adapter::to_count, read_bin,
                                     read_scored_members, read_optional_double>);
KESTA_EXPORT(KestaMethod, zaddNx,
             &binding::kesta_command<&zadd<kNx>, adapter::to_count, read_bin, read_scored_members,
                                     read_optional_double>);
KESTA_EXPORT(KestaMethod, zaddXx,
             &binding::kesta_command<&zadd<kXx>, adapter::to_count, read_bin, read_scored_members,
                                     read_optional_double>);
KESTA_EXPORT(KestaMethod, zincr,
             &binding::kesta_command<&zincr, adapter::to_double, read_bin, read_bin>);
KESTA_EXPORT(
    KestaMethod, zincrby,
    &binding::kesta_command<&zincrby, adapter::to_double, read_bin, read_bin, read_double>);
KESTA_EXPORT(KestaMethod, zrem,
             &binding::kesta_command<&zrem, adapter::to_count, read_bin, read_bins>);
KESTA_EXPORT(KestaMethod, zscore,
             &binding::kesta_command<&zscore, adapter::to_optional_double, read_bin, read_bin>);

}  // namespace kesta::surface
