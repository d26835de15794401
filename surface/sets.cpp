// Sets: sadd, smembers, smismember.
// Each method: its argument forms, the command it builds, its result form
// (named where the method is exported).
#include <cstdint>
#include <variant>
#include <vector>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"

namespace kesta::surface {

namespace {

using adapter::Handle;
using binding::read_bin;
using binding::read_bins;
using binding::Task;
using forms::Bin;
using forms::Bins;
using redis::Command;

// sadd(key: Bin, members: Bins) -> SADD key member [member ...] -> int64
Command sadd(Bin const& key, Bins const& members) {
  Command command("SADD");
  forms::args(forms::key(command, key), members);
  return command;
}

// smembers(key: Bin) -> SMEMBERS key -> list of optional bytes
Command smembers(Bin const& key) {
  Command command("SMEMBERS");
  forms::key(command, key);
  return command;
}

// The result follows the shape of the members argument, not of the reply.
redis::Result<adapter::BoolOrList> list_of_flags(redis::Value&& value) {
  auto flags = adapter::to_bool_list(std::move(value));
  if (!flags) return std::move(flags).error();
  return adapter::BoolOrList(std::move(flags).value());
}
redis::Result<adapter::BoolOrList> one_flag(redis::Value&& value) {
  auto flag = adapter::to_bool(std::move(value));
  if (!flag) return std::move(flag).error();
  return adapter::BoolOrList(flag.value());
}

// smismember(key: Bin, members: Bins) -> SMISMEMBER key member [member ...]
// -> booleans for an array of members, one boolean for a single member.
// Built here, as the result form follows the members argument.
binding::Expected<napi_value> start_smismember(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, binding::begin_kesta_call<2>(env, info));
  KESTA_TRY(args, (binding::ArgumentReader<read_bin, read_bins>::read(env, call.argv.data())));
  auto const& [key, members] = args;
  bool const one = std::holds_alternative<Bin>(members);
  Command command("SMISMEMBER");
  forms::args(forms::key(command, key), members);
  if (one) return binding::start_prepared<&one_flag>(env, call, std::move(command));
  return binding::start_prepared<&list_of_flags>(env, call, std::move(command));
}

}  // namespace

KESTA_EXPORT(KestaMethod, sadd,
             &binding::kesta_command<&sadd, adapter::to_int64, read_bin, read_bins>);
KESTA_EXPORT(KestaMethod, smembers,
             &binding::kesta_command<&smembers, adapter::to_bytes_list, read_bin>);
KESTA_EXPORT(KestaMethod, smismember, &binding::throw_or_return<&start_smismember>);

}  // namespace kesta::surface
