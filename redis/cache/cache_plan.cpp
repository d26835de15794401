/*
 * Works out what a command means for the reply cache: a cacheable read of one key yields that key
 * and an entry name, and a possible write drops what it may have changed. typed_read() goes by
 * what the Command says of itself, words_read() and words_written() judge plain words by the
 * command table, and batch_written() picks keys out of encoded bytes. Keys get the cache's prefix
 * first, so that reads and invalidations name the same key.
 */
#include "redis/cache/cache_plan.hpp"

#include <algorithm>

#include "redis/commands/key_finder.hpp"
#include "redis/resp/encoder.hpp"

namespace kesta::redis {

namespace {

std::string prefixed(ReplyCache const& cache, std::string_view key) {
  std::string out(cache.key_prefix());
  out.append(key);
  return out;
}

// What the table says of `words`, and where their keys are.
struct Judged {
  bool known = false;  // the table has the command and names every key
  bool readonly = false;
  bool cacheable = false;
  bool keyless_write = false;
  std::vector<std::size_t> keys;
};

// Each early return leaves `known` false, which drop_written() takes as a command that may write
// anything.
Judged judge(CommandTable const& table, std::vector<std::string> const& words) {
  Judged judged;
  if (words.empty() || table.refusal()) return judged;
  auto entry = table.find(lower_ascii(words.front()));
  if (!entry || *entry == nullptr) return judged;
  CommandTraits const traits = traits_of(entry->get(), words.size() > 1 ? words[1] : "");
  if (traits.info == nullptr) return judged;
  FoundKeys const found = find_keys(*traits.info, words);
  if (!found.complete) return judged;
  for (std::size_t at : found.positions) {
    bool const not_key =
        std::find(found.not_keys.begin(), found.not_keys.end(), at) != found.not_keys.end();
    if (!not_key && at < words.size()) judged.keys.push_back(at);
  }
  judged.known = true;
  judged.readonly = traits.readonly;
  // An entry hangs on one key, so GET k qualifies and MGET a b does not. Blocking reads and those
  // with nondeterministic output are left out too, as a stored reply could not stand for a new
  // one.
  judged.cacheable = traits.readonly && !traits.blocking && !traits.info->nondeterministic_output &&
                     judged.keys.size() == 1 && found.not_keys.empty();
  // FLUSHALL, for one, writes but names no key to invalidate, so the whole cache has to go.
  judged.keyless_write = traits.info->write && judged.keys.empty();
  return judged;
}

void drop_written(ReplyCache& cache, std::vector<std::string> const& words, Judged const& judged) {
  if (judged.known && judged.readonly) return;
  // A name not looked up yet may write anything.
  if (!judged.known || judged.keyless_write) {
    cache.drop_all();
    return;
  }
  for (std::size_t at : judged.keys) cache.invalidate(prefixed(cache, words[at]));
}

}  // namespace

std::optional<CachedRead> typed_read(ReplyCache& cache, Command const& command) {
  std::vector<std::string_view> const keys = command.keys();
  if (!command.read_only()) {
    for (std::string_view key : keys) cache.invalidate(prefixed(cache, key));
    return std::nullopt;
  }
  // FCALL_RO runs code the client cannot judge; PING has no key.
  if (keys.size() != 1 || command.name() == "FCALL_RO") return std::nullopt;
  CachedRead read;
  read.key = prefixed(cache, keys.front());
  if (cache.key_prefix().empty()) {
    read.name = ReplyCache::entry_name(command.reply_shape(), command.encode());
  } else {
    // The prefix goes on a copy, which leaves the caller's command as it was.
    Command on_wire = command;
    on_wire.prefix_keys(cache.key_prefix());
    read.name = ReplyCache::entry_name(command.reply_shape(), on_wire.encode());
  }
  return read;
}

std::optional<CachedRead> words_read(ReplyCache& cache, CommandTable const& table,
                                     std::vector<std::string> const& words) {
  Judged const judged = judge(table, words);
  if (!judged.cacheable) {
    // Reached by uncacheable reads too; drop_written() returns at once for those the table knows.
    drop_written(cache, words, judged);
    return std::nullopt;
  }
  std::size_t const key_at = judged.keys.front();
  CachedRead read;
  read.key = prefixed(cache, words[key_at]);
  // Encoded just to name the entry, with the prefixed key in place: GET k under prefix p: is named
  // by the bytes of GET p:k.
  std::string wire;
  append_array_header(wire, words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    append_bulk(wire, i == key_at ? read.key : words[i]);
  read.name = ReplyCache::entry_name(ReplyShape::Any, wire);
  return read;
}

namespace {

// Argument `index` (the name is 0) of one encoded command, as append_bulk
// wrote it.
std::string_view encoded_arg(std::string_view command, std::size_t index) {
  // Skips the array header, then jumps by the stated lengths, so line breaks inside an argument do
  // no harm. In *2\r\n$3\r\nGET\r\n$1\r\nk\r\n, argument 0 has its $ at offset 4 and its line end
  // at 6; the next $ is at 6+2+3+2 = 13. Past the last argument the result is empty.
  std::size_t at = command.find('\n') + 1;
  for (std::size_t i = 0;; ++i) {
    std::size_t const line_end = command.find('\r', at);
    if (line_end == std::string_view::npos) return {};
    std::size_t length = 0;
    for (std::size_t c = at + 1; c < line_end; ++c)
      length = length * 10 + static_cast<std::size_t>(command[c] - '0');
    if (i == index) return command.substr(line_end + 2, length);
    at = line_end + 2 + length + 2;
  }
}

}  // namespace

void batch_written(ReplyCache& cache, EncodedBatch const& batch) {
  if (batch.read_only || !batch.key_arg) return;
  for (std::size_t i = 0; i < batch.size(); ++i)
    cache.invalidate(prefixed(cache, encoded_arg(batch.command(i), *batch.key_arg)));
}

void words_written(ReplyCache& cache, CommandTable const& table,
                   std::vector<std::vector<std::string>> const& commands) {
  // Judged one by one, yet a single command the table does not know empties the cache.
  for (auto const& words : commands) drop_written(cache, words, judge(table, words));
}

}  // namespace kesta::redis
