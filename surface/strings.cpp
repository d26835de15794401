// Keys and strings: get, getB, set, setex, del, exist, expire.
// Each method: its argument forms, the command it builds, its result form
// (named where the method is exported).
#include <cstdint>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"

namespace kesta::surface {

namespace {

using binding::read_bin;
using binding::read_bins;
using binding::read_int64;
using forms::Bin;
using forms::Bins;
using redis::Command;

// get(key: Bin) -> GET key -> optional text (null when missing)
Command get(Bin const& key) {
  Command command("GET");
  forms::key(command, key);
  return command;
}

// getB(key: Bin) -> GET key -> optional bytes (undefined when missing)
Command get_bytes(Bin const& key) { return get(key); }

// set(key: Bin, value: Bin) -> SET key value -> nothing
Command set(Bin const& key, Bin const& value) {
  Command command("SET");
  forms::arg(forms::key(command, key), value);
  return command;
}

// setex(key: Bin, value: Bin, seconds: int64) -> SET key value EX seconds -> nothing
Command setex(Bin const& key, Bin const& value, std::int64_t seconds) {
  Command command("SET");
  forms::arg(forms::key(command, key), value).arg("EX").arg(seconds);
  return command;
}

// del(keys: Bins) -> DEL key [key ...] -> count
Command del(Bins const& keys) {
  Command command("DEL");
  forms::keys(command, keys);
  return command;
}

// exist(keys: Bins) -> EXISTS key [key ...] -> count
Command exist(Bins const& keys) {
  Command command("EXISTS");
  forms::keys(command, keys);
  return command;
}

// expire(key: Bin, seconds: int64) -> EXPIRE key seconds -> boolean
Command expire(Bin const& key, std::int64_t seconds) {
  Command command("EXPIRE");
  forms::key(command, key).arg(seconds);
  return command;
}

}  // namespace

KESTA_EXPORT(KestaMethod, get, &binding::kesta_command<&get, adapter::to_optional_text, read_bin>);
KESTA_EXPORT(KestaMethod, getB, &binding::kesta_command<&get_bytes, adapter::to_bytes, read_bin>);
KESTA_EXPORT(KestaMethod, set,
             &binding::kesta_command<&set, adapter::to_nothing, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, setex,
             &binding::kesta_command<&setex, adapter::to_nothing, read_bin, read_bin, read_int64>);
KESTA_EXPORT(KestaMethod, del, &binding::kesta_command<&del, adapter::to_count, read_bins>);
KESTA_EXPORT(KestaMethod, exist, &binding::kesta_command<&exist, adapter::to_count, read_bins>);
KESTA_EXPORT(KestaMethod, expire,
             &binding::kesta_command<&expire, adapter::to_bool, read_bin, read_int64>);

}  // namespace kesta::surface
