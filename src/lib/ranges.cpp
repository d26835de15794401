// Sorted-set score ranges: zrangebyscore, zrangebyscoreWithscore,
// zrevrangebyscore, zrevrangebyscoreWithscore. The options object is read
// into its map form on the JavaScript thread; bounds and LIMIT are built in
// the task, so a malformed limit or offset rejects instead of throwing.
#include <vector>

#include "binding/arguments.hpp"
#include "binding/client_call.hpp"
#include "binding/export_table.hpp"
#include "binding/promise_bridge.hpp"
#include "src/map/command_args.hpp"
#include "src/map/score_range.hpp"

namespace kesta::lib {

namespace {

using binding::ModuleError;
using binding::read_bin;
using binding::read_option_map;
using binding::Task;
using client::Handle;
using map::Bin;
using map::OptionMap;
using redis::Command;
namespace reply = binding::reply;

enum class Order { Ascending, Descending };
enum class Scores { Without, With };

// ZRANGEBYSCORE key min max [WITHSCORES] [LIMIT offset count], or
// ZREVRANGEBYSCORE key max min ...
Command range_command(Order order, Scores scores, Bin const& key, map::ScoreRange const& range) {
  Command command(order == Order::Ascending ? "ZRANGEBYSCORE" : "ZREVRANGEBYSCORE");
  map::key(command, key);
  if (order == Order::Ascending)
    command.arg(range.min).arg(range.max);
  else
    command.arg(range.max).arg(range.min);
  if (scores == Scores::With) command.arg("WITHSCORES");
  if (range.limit) command.arg("LIMIT").arg(range.limit->offset).arg(range.limit->count);
  return command;
}

// (key: Bin, options?: { min, max, limit, offset }) -> list of optional bytes
template <Order O>
Task<std::vector<client::OptionalBytes>> members(Handle client, Bin key, OptionMap options) {
  auto range = map::score_range(options);
  if (!range) co_return ModuleError::task_failure(range.error().details);
  co_return co_await binding::run(
      std::move(client), range_command(O, Scores::Without, key, range.value()), reply::bytes_list);
}

// (key: Bin, options?: { min, max, limit, offset }) -> list of [member, score]
template <Order O>
Task<std::vector<client::ScoredMember>> members_with_scores(Handle client, Bin key,
                                                            OptionMap options) {
  auto range = map::score_range(options);
  if (!range) co_return ModuleError::task_failure(range.error().details);
  co_return co_await binding::run(
      std::move(client), range_command(O, Scores::With, key, range.value()), reply::scored_members);
}

}  // namespace

KESTA_EXPORT(KestaMethod, "zrangebyscore",
             &binding::kesta_method<&members<Order::Ascending>, read_bin, read_option_map>);
KESTA_EXPORT(
    KestaMethod, "zrangebyscoreWithscore",
    &binding::kesta_method<&members_with_scores<Order::Ascending>, read_bin, read_option_map>);
KESTA_EXPORT(KestaMethod, "zrevrangebyscore",
             &binding::kesta_method<&members<Order::Descending>, read_bin, read_option_map>);
KESTA_EXPORT(
    KestaMethod, "zrevrangebyscoreWithscore",
    &binding::kesta_method<&members_with_scores<Order::Descending>, read_bin, read_option_map>);

}  // namespace kesta::lib
