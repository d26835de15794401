// Streams: xadd, xaddLi, xack, xdel, xnext.
// Each method: its argument forms, the commands it builds, its result form.
// Entry ids are always chosen by the server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/bridge/batch_call.hpp"
#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::surface {

namespace {

using adapter::Handle;
using binding::ModuleError;
using binding::read_bin;
using binding::read_bins;
using binding::read_bool;
using binding::read_encoded_entries;
using binding::read_optional_count;
using binding::read_pairs;
using binding::Task;
using forms::Bin;
using forms::BinList;
using forms::Bins;
using forms::Pairs;
using redis::Command;
using OptionalCount = std::optional<std::uint64_t>;

// XADD key * field value [field value ...]
Command xadd_command(std::string const& key, Pairs const& fields) {
  Command command("XADD");
  command.key(key).arg("*");
  for (auto const& [field, value] : fields) forms::arg(forms::arg(command, field), value);
  return command;
}

// xadd(key: Bin, fields: Pairs) -> XADD key * field value [...] -> nothing
Command xadd(Bin const& key, Pairs const& fields) {
  return xadd_command(forms::to_bytes(key), fields);
}

// xaddLi(key: Bin, entries: Pairs[]) -> one XADD per entry, in one pipelined
// batch (not a transaction) -> nothing. Accepted entries stay even when
// another one is refused; the first refusal rejects. The entries are encoded
// into one buffer as they are read.
redis::EncodedBatch xadd_list(Bin const& key, forms::EncodedEntries const& entries) {
  redis::EncodedBatch batch;
  if (entries.empty()) return batch;
  std::string scratch;
  std::string_view const key_bytes = forms::bytes_of(key, scratch);
  batch.slot = redis::key_slot(key_bytes);
  batch.key_arg = 1;
  batch.wire.reserve(entries.bytes() + entries.size() * (32 + key_bytes.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    redis::append_array_header(batch.wire, 3 + 2 * entries.entry(i).pairs);
    redis::append_bulk(batch.wire, "XADD");
    redis::append_bulk(batch.wire, key_bytes);
    redis::append_bulk(batch.wire, "*");
    batch.wire.append(entries.bulks(i));
    batch.end_command();
  }
  return batch;
}

// xack(key: Bin, group: Bin, ids: Bins) -> XACK key group id [id ...] -> nothing
// Group and ids go out as text, invalid UTF-8 repaired with U+FFFD.
Command xack(Bin const& key, Bin const& group, Bins const& ids) {
  Command command("XACK");
  forms::key(command, key).arg(forms::to_text(group));
  BinList scratch;
  for (auto const& id : forms::elements(ids, scratch)) command.arg(forms::to_text(id));
  return command;
}

// xdel(key: Bin, ids: Bins) -> XDEL key id [id ...] -> nothing
Command xdel(Bin const& key, Bins const& ids) {
  Command command("XDEL");
  forms::args(forms::key(command, key), ids);
  return command;
}

struct GroupRead {
  std::string group;
  std::string consumer;
  std::string key;
  OptionalCount count;
  OptionalCount block;
  bool noack = false;
};

// XREADGROUP GROUP group consumer [COUNT n] [BLOCK ms] [NOACK] STREAMS key >
Command read_command(GroupRead const& read) {
  Command command("XREADGROUP");
  command.arg("GROUP").arg(read.group).arg(read.consumer);
  if (read.count) command.arg("COUNT").arg_unsigned(*read.count);
  if (read.block) {
    command.arg("BLOCK")
        .arg_unsigned(*read.block)
        .mark_blocking(std::chrono::milliseconds(std::min<std::uint64_t>(*read.block, INT32_MAX)));
  }
  if (read.noack) command.arg("NOACK");
  command.arg("STREAMS").key(read.key).arg(">");
  return command;
}

// XGROUP CREATE key group 0 MKSTREAM: the group delivers every entry there is.
Command create_group_command(GroupRead const& read) {
  Command command("XGROUP");
  command.arg("CREATE").key(read.key).arg(read.group).arg("0").arg("MKSTREAM");
  return command;
}

// The reply of a read whose group (or stream) does not exist yet.
bool is_missing_group(redis::Error const& error) {
  constexpr std::string_view kPrefix = "NOGROUP ";
  return error.kind == redis::ErrorKind::Unknown && error.details.size() > 7 &&
         std::string_view(error.details).starts_with(kPrefix);
}

// xnext(group: Bin, consumer: Bin, count?, block?, noack: boolean, key: Bin)
//   -> XREADGROUP ...; on NOGROUP, XGROUP CREATE and exactly one more read
//   -> stream read result
Task<adapter::StreamReadResult> xnext(Handle client, Bin group, Bin consumer, OptionalCount count,
                                      OptionalCount block, bool noack, Bin key) {
  GroupRead read{
      forms::to_bytes(group), forms::to_bytes(consumer), forms::to_bytes(key), count, block, noack};
  // Never altered, so bytes that are not UTF-8 are refused; consumer first.
  if (auto error = redis::text::utf8_error(read.consumer))
    co_return ModuleError::task_failure(*error);
  if (auto error = redis::text::utf8_error(read.group)) co_return ModuleError::task_failure(*error);

  auto reply = co_await adapter::execute(client, read_command(read));
  if (!reply && is_missing_group(reply.error())) {
    auto created = co_await adapter::execute(client, create_group_command(read));
    if (!created) co_return ModuleError::from_client(created.error());
    reply = co_await adapter::execute(client, read_command(read));
  }
  if (!reply) co_return ModuleError::from_client(reply.error());
  co_return binding::lift(adapter::to_stream_read(std::move(reply).value()));
}

// A read with a block time may wait without limit for entries.
bool reads_blocking(Bin const&, Bin const&, OptionalCount const&, OptionalCount const& block, bool,
                    Bin const&) {
  return block.has_value();
}

// XREADGROUP changes the group's state (XPENDING, XINFO read it): with a
// cache, the stream's entries (its key is the last argument) go first.
binding::Expected<napi_value> start_xnext(napi_env env, napi_callback_info info) {
  binding::drop_key_argument<5>(env, info);
  return binding::start_kesta_call<&xnext, &reads_blocking, read_bin, read_bin, read_optional_count,
                                   read_optional_count, read_bool, read_bin>(env, info);
}

}  // namespace

KESTA_EXPORT(KestaMethod, xadd,
             &binding::kesta_command<&xadd, adapter::to_nothing, read_bin, read_pairs>);
KESTA_EXPORT(KestaMethod, xaddLi,
             &binding::kesta_batch<&xadd_list, read_bin, read_encoded_entries>);
KESTA_EXPORT(KestaMethod, xack,
             &binding::kesta_command<&xack, adapter::to_nothing, read_bin, read_bin, read_bins>);
KESTA_EXPORT(KestaMethod, xdel,
             &binding::kesta_command<&xdel, adapter::to_nothing, read_bin, read_bins>);
KESTA_EXPORT(KestaMethod, xnext, &binding::throw_or_return<&start_xnext>);

}  // namespace kesta::surface
