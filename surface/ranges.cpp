// Sorted-set score ranges: zrangebyscore, zrangebyscoreWithscore,
// zrevrangebyscore, zrevrangebyscoreWithscore. The options object is read
// into its map form on the JavaScript thread; bounds and LIMIT are built in
// the task, so a malformed limit or offset rejects instead of throwing.
#include <vector>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"
#include "forms/score_range.hpp"

namespace kesta::surface {

namespace {

using binding::ModuleError;
using binding::read_bin;
using binding::read_option_map;
using forms::Bin;
using forms::OptionMap;
using redis::Command;

enum class Order { Ascending, Descending };
enum class Scores { Without, With };

// ZRANGEBYSCORE key min max [WITHSCORES] [LIMIT offset count], or
// ZREVRANGEBYSCORE key max min ...
Command range_command(Order order, Scores scores, Bin const& key, forms::ScoreRange const& range) {
  Command command(order == Order::Ascending ? "ZRANGEBYSCORE" : "ZREVRANGEBYSCORE");
  forms::key(command, key);
  if (order == Order::Ascending)
    command.arg(range.min).arg(range.max);
  else
    command.arg(range.max).arg(range.min);
  if (scores == Scores::With) command.arg("WITHSCORES");
  if (range.limit) command.arg("LIMIT").arg(range.limit->offset).arg(range.limit->count);
  return command;
}

// (key: Bin, options?: { min, max, limit, offset })
//   without scores -> list of optional bytes
//   with scores    -> list of [member, score]
template <Order O, Scores S>
binding::Expected<Command> range(Bin const& key, OptionMap const& options) {
  auto range = forms::score_range(options);
  if (!range) return ModuleError::task_failure(range.error().details);
  return range_command(O, S, key, range.value());
}

}  // namespace

KESTA_EXPORT(KestaMethod, zrangebyscore,
             &binding::kesta_command<&range<Order::Ascending, Scores::Without>,
                                     adapter::to_bytes_list, read_bin, read_option_map>);
KESTA_EXPORT(KestaMethod, zrangebyscoreWithscore,
             &binding::kesta_command<&range<Order::Ascending, Scores::With>,
                                     adapter::to_scored_members, read_bin, read_option_map>);
KESTA_EXPORT(KestaMethod, zrevrangebyscore,
             &binding::kesta_command<&range<Order::Descending, Scores::Without>,
                                     adapter::to_bytes_list, read_bin, read_option_map>);
KESTA_EXPORT(KestaMethod, zrevrangebyscoreWithscore,
             &binding::kesta_command<&range<Order::Descending, Scores::With>,
                                     adapter::to_scored_members, read_bin, read_option_map>);

}  // namespace kesta::surface
