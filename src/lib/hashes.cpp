// Hashes: hget, hgetB, hexist, hdel, hincr, hincrby, hmget, hmgetB, hmset, hset.
// Each method: its argument forms, the command it builds, its result form.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/client_call.hpp"
#include "binding/export_table.hpp"
#include "binding/promise_bridge.hpp"
#include "src/map/command_args.hpp"
#include "src/map/field_map.hpp"

namespace kesta::lib {

namespace {

using binding::OptionalText;
using binding::read_bin;
using binding::read_bin_list;
using binding::read_field_or_map;
using binding::read_int64;
using binding::read_optional_bin;
using binding::read_pairs;
using binding::Task;
using client::Handle;
using map::Bin;
using map::BinList;
using map::FieldOrMap;
using map::Pairs;
using redis::Command;
namespace reply = binding::reply;

Command key_and_field(char const* name, Bin const& key, Bin const& field) {
  Command command(name);
  map::arg(map::key(command, key), field);
  return command;
}

// hget(key: Bin, field: Bin) -> HGET key field -> optional text
Task<OptionalText> hget(Handle client, Bin key, Bin field) {
  co_return co_await binding::run(std::move(client), key_and_field("HGET", key, field),
                                  reply::optional_text);
}

// hgetB(key: Bin, field: Bin) -> HGET key field -> optional bytes
Task<client::OptionalBytes> hget_bytes(Handle client, Bin key, Bin field) {
  co_return co_await binding::run(std::move(client), key_and_field("HGET", key, field),
                                  reply::optional_bytes);
}

// hexist(key: Bin, field: Bin) -> HEXISTS key field -> boolean
Task<bool> hexist(Handle client, Bin key, Bin field) {
  co_return co_await binding::run(std::move(client), key_and_field("HEXISTS", key, field),
                                  reply::boolean);
}

// hdel(key: Bin, field: Bin) -> HDEL key field -> count
Task<std::uint32_t> hdel(Handle client, Bin key, Bin field) {
  co_return co_await binding::run(std::move(client), key_and_field("HDEL", key, field),
                                  reply::count);
}

// hincrby(key: Bin, field: Bin, incr: int64) -> HINCRBY key field incr -> int64
Task<std::int64_t> hincrby(Handle client, Bin key, Bin field, std::int64_t incr) {
  Command command = key_and_field("HINCRBY", key, field);
  command.arg(incr);
  co_return co_await binding::run(std::move(client), std::move(command), reply::integer);
}

// hincr(key: Bin, field: Bin) -> HINCRBY key field 1 -> int64
Task<std::int64_t> hincr(Handle client, Bin key, Bin field) {
  co_return co_await hincrby(std::move(client), std::move(key), std::move(field), 1);
}

// hmget(key: Bin, fields: list of Bin) -> HMGET key field [field ...] -> list of optional text
Task<std::vector<OptionalText>> hmget(Handle client, Bin key, BinList fields) {
  Command command("HMGET");
  map::args(map::key(command, key), fields);
  co_return co_await binding::run(std::move(client), std::move(command), reply::optional_text_list);
}

// hmgetB(key: Bin, fields: list of Bin) -> HMGET key field [field ...] -> list of optional bytes
Task<std::vector<client::OptionalBytes>> hmget_bytes(Handle client, Bin key, BinList fields) {
  Command command("HMGET");
  map::args(map::key(command, key), fields);
  co_return co_await binding::run(std::move(client), std::move(command), reply::bytes_list);
}

Command hset_command(Bin const& key, map::FieldMap const& fields) {
  Command command("HSET");
  map::fields(map::key(command, key), fields);
  return command;
}

// hmset(key: Bin, pairs: Pairs) -> HSET key field value [...] (last equal field wins) -> nothing
Task<redis::Done> hmset(Handle client, Bin key, Pairs pairs) {
  Command command = hset_command(key, map::to_field_map(pairs));
  co_return co_await binding::run(std::move(client), std::move(command), reply::nothing);
}

// hset(key: Bin, fieldOrMap: Bin | Map, value?: Bin)
//   Map          -> HSET key field value [...] (value plays no part)
//   Bin, value   -> HSET key field value
//   Bin, nothing -> HDEL key field
// -> nothing
Task<redis::Done> hset(Handle client, Bin key, FieldOrMap field_or_map, std::optional<Bin> value) {
  Command command = [&] {
    if (auto const* fields = std::get_if<map::Map>(&field_or_map))
      return hset_command(key, map::to_field_map(*fields));
    Bin const& field = std::get<Bin>(field_or_map);
    if (!value) return key_and_field("HDEL", key, field);
    return hset_command(key, map::to_field_map(Pairs{{field, std::move(*value)}}));
  }();
  co_return co_await binding::run(std::move(client), std::move(command), reply::nothing);
}

}  // namespace

KESTA_EXPORT(KestaMethod, "hget", &binding::kesta_method<&hget, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "hgetB", &binding::kesta_method<&hget_bytes, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "hexist", &binding::kesta_method<&hexist, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "hdel", &binding::kesta_method<&hdel, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "hincr", &binding::kesta_method<&hincr, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, "hincrby",
             &binding::kesta_method<&hincrby, read_bin, read_bin, read_int64>);
KESTA_EXPORT(KestaMethod, "hmget", &binding::kesta_method<&hmget, read_bin, read_bin_list>);
KESTA_EXPORT(KestaMethod, "hmgetB", &binding::kesta_method<&hmget_bytes, read_bin, read_bin_list>);
KESTA_EXPORT(KestaMethod, "hmset", &binding::kesta_method<&hmset, read_bin, read_pairs>);
KESTA_EXPORT(KestaMethod, "hset",
             &binding::kesta_method<&hset, read_bin, read_field_or_map, read_optional_bin>);

}  // namespace kesta::lib
