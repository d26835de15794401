// Keys and strings: get, getB, set, setex, del, exist, expire.
// Each method: its argument forms, the command it builds, its result form.
#include <cstdint>

#include "binding/arguments.hpp"
#include "binding/client_call.hpp"
#include "binding/export_table.hpp"
#include "binding/promise_bridge.hpp"
#include "src/map/command_args.hpp"

namespace kesta::lib {

namespace {

using binding::OptionalText;
using binding::read_bin;
using binding::read_bins;
using binding::read_int64;
using binding::Task;
using client::Handle;
using map::Bin;
using map::Bins;
using redis::Command;
namespace reply = binding::reply;

// get(key: Bin) -> GET key -> optional text (null when missing)
Task<OptionalText> get(Handle client, Bin key) {
  Command command("GET");
  map::key(command, key);
  co_return co_await binding::run(std::move(client), std::move(command), reply::optional_text);
}

// getB(key: Bin) -> GET key -> optional bytes (undefined when missing)
Task<client::OptionalBytes> get_bytes(Handle client, Bin key) {
  Command command("GET");
  map::key(command, key);
  co_return co_await binding::run(std::move(client), std::move(command), reply::optional_bytes);
}

// set(key: Bin, value: Bin) -> SET key value -> nothing
Task<redis::Done> set(Handle client, Bin key, Bin value) {
  Command command("SET");
  map::arg(map::key(command, key), value);
  co_return co_await binding::run(std::move(client), std::move(command), reply::nothing);
}

// setex(key: Bin, value: Bin, seconds: int64) -> SET key value EX seconds -> nothing
Task<redis::Done> setex(Handle client, Bin key, Bin value, std::int64_t seconds) {
  Command command("SET");
  map::arg(map::key(command, key), value).arg("EX").arg(seconds);
  co_return co_await binding::run(std::move(client), std::move(command), reply::nothing);
}

// del(keys: Bins) -> DEL key [key ...] -> count
Task<std::uint32_t> del(Handle client, Bins keys) {
  Command command("DEL");
  map::keys(command, keys);
  co_return co_await binding::run(std::move(client), std::move(command), reply::count);
}

// exist(keys: Bins) -> EXISTS key [key ...] -> count
Task<std::uint32_t> exist(Handle client, Bins keys) {
  Command command("EXISTS");
  map::keys(command, keys);
  co_return co_await binding::run(std::move(client), std::move(command), reply::count);
}

// expire(key: Bin, seconds: int64) -> EXPIRE key seconds -> boolean
Task<bool> expire(Handle client, Bin key, std::int64_t seconds) {
  Command command("EXPIRE");
  map::key(command, key).arg(seconds);
  co_return co_await binding::run(std::move(client), std::move(command), reply::boolean);
}

}  // namespace

KESTA_EXPORT(KestaMethod, "get", &binding::kesta_method<&get, read_bin>);
KESTA_EXPORT(KestaMethod, "getB", &binding::kesta_method<&get_bytes, read_bin>);
KESTA_EXPORT(KestaMethod, "set", &binding::kesta_method<&set, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "setex", &binding::kesta_method<&setex, read_bin, read_bin, read_int64>);
KESTA_EXPORT(KestaMethod, "del", &binding::kesta_method<&del, read_bins>);
KESTA_EXPORT(KestaMethod, "exist", &binding::kesta_method<&exist, read_bins>);
KESTA_EXPORT(KestaMethod, "expire", &binding::kesta_method<&expire, read_bin, read_int64>);

}  // namespace kesta::lib
