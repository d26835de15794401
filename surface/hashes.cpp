// Hashes: hget, hgetB, hexist, hdel, hincr, hincrby, hmget, hmgetB, hmset, hset.
// Each method: its argument forms, the command it builds, its result form
// (named where the method is exported).
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"
#include "forms/field_map.hpp"

namespace kesta::surface {

namespace {

using binding::read_bin;
using binding::read_bin_list;
using binding::read_field_or_map;
using binding::read_int64;
using binding::read_optional_bin;
using binding::read_pairs;
using forms::Bin;
using forms::BinList;
using forms::FieldOrMap;
using forms::Pairs;
using redis::Command;

Command key_and_field(char const* name, Bin const& key, Bin const& field) {
  Command command(name);
  forms::arg(forms::key(command, key), field);
  return command;
}

// hget(key: Bin, field: Bin) -> HGET key field -> optional text
Command hget(Bin const& key, Bin const& field) { return key_and_field("HGET", key, field); }

// hgetB(key: Bin, field: Bin) -> HGET key field -> optional bytes
Command hget_bytes(Bin const& key, Bin const& field) { return key_and_field("HGET", key, field); }

// hexist(key: Bin, field: Bin) -> HEXISTS key field -> boolean
Command hexist(Bin const& key, Bin const& field) { return key_and_field("HEXISTS", key, field); }

// hdel(key: Bin, field: Bin) -> HDEL key field -> count
Command hdel(Bin const& key, Bin const& field) { return key_and_field("HDEL", key, field); }

// hincrby(key: Bin, field: Bin, incr: int64) -> HINCRBY key field incr -> int64
Command hincrby(Bin const& key, Bin const& field, std::int64_t incr) {
  Command command = key_and_field("HINCRBY", key, field);
  command.arg(incr);
  return command;
}

// hincr(key: Bin, field: Bin) -> HINCRBY key field 1 -> int64
Command hincr(Bin const& key, Bin const& field) { return hincrby(key, field, 1); }

// hmget(key: Bin, fields: list of Bin) -> HMGET key field [field ...] -> list of optional text
Command hmget(Bin const& key, BinList const& fields) {
  Command command("HMGET");
  forms::args(forms::key(command, key), fields);
  return command;
}

// hmgetB(key: Bin, fields: list of Bin) -> HMGET key field [field ...] -> list of optional bytes
Command hmget_bytes(Bin const& key, BinList const& fields) { return hmget(key, fields); }

Command hset_command(Bin const& key, forms::FieldMap const& fields) {
  Command command("HSET");
  forms::fields(forms::key(command, key), fields);
  return command;
}

// hmset(key: Bin, pairs: Pairs) -> HSET key field value [...] (last equal field wins) -> nothing
Command hmset(Bin const& key, Pairs const& pairs) {
  return hset_command(key, forms::to_field_map(pairs));
}

// hset(key: Bin, fieldOrMap: Bin | Map, value?: Bin)
//   Map          -> HSET key field value [...] (value plays no part)
//   Bin, value   -> HSET key field value
//   Bin, nothing -> HDEL key field
// -> nothing
Command hset(Bin const& key, FieldOrMap const& field_or_map, std::optional<Bin> const& value) {
  if (auto const* fields = std::get_if<forms::Map>(&field_or_map))
    return hset_command(key, forms::to_field_map(*fields));
  Bin const& field = std::get<Bin>(field_or_map);
  if (!value) return key_and_field("HDEL", key, field);
  // One field needs no map to settle duplicates.
  Command command = key_and_field("HSET", key, field);
  forms::arg(command, *value);
  return command;
}

}  // namespace

KESTA_EXPORT(KestaMethod, hget,
             &binding::kesta_command<&hget, adapter::to_optional_text, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, hgetB,
             &binding::kesta_command<&hget_bytes, adapter::to_bytes, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, hexist,
             &binding::kesta_command<&hexist, adapter::to_bool, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, hdel,
             &binding::kesta_command<&hdel, adapter::to_count, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, hincr,
             &binding::kesta_command<&hincr, adapter::to_int64, read_bin, read_bin>);
KESTA_EXPORT(KestaMethod, hincrby,
             &binding::kesta_command<&hincrby, adapter::to_int64, read_bin, read_bin, read_int64>);
KESTA_EXPORT(
    KestaMethod, hmget,
    &binding::kesta_command<&hmget, adapter::to_optional_text_list, read_bin, read_bin_list>);
KESTA_EXPORT(
    KestaMethod, hmgetB,
    &binding::kesta_command<&hmget_bytes, adapter::to_bytes_list, read_bin, read_bin_list>);
KESTA_EXPORT(KestaMethod, hmset,
             &binding::kesta_command<&hmset, adapter::to_nothing, read_bin, read_pairs>);
KESTA_EXPORT(KestaMethod, hset,
             &binding::kesta_command<&hset, adapter::to_nothing, read_bin, read_field_or_map,
                                     read_optional_bin>);

}  // namespace kesta::surface
