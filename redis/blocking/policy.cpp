/*
 * Decides from a command's words whether it needs a connection of its own while it blocks. Special
 * cases are settled by name and arguments first, and the caller's flag counts only for the
 * remaining commands.
 */
#include "redis/blocking/policy.hpp"

#include <cctype>
#include <initializer_list>

namespace kesta::redis {

namespace {

// Only `a` is folded to upper case, so `b` must already be upper case.
bool same_word(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
      return false;
  }
  return true;
}

}  // namespace

bool runs_on_blocking_connection(std::string_view name, std::span<std::string_view const> args,
                                 bool flagged) noexcept {
  if (same_word(name, "WAIT") || same_word(name, "WAITAOF")) return true;
  if (same_word(name, "XREAD") || same_word(name, "XREADGROUP")) {
    // Options come before STREAMS; after it, keys and ids may be any word.
    for (std::string_view arg : args) {
      if (same_word(arg, "STREAMS")) return false;
      if (same_word(arg, "BLOCK")) return true;
    }
    return false;
  }
  // XREAD never gets here, so its flag is ignored: XREAD COUNT 10 STREAMS s 0 stays off the
  // blocking connections even when flagged.
  return flagged;
}

bool blocking_by_name(std::string_view name) noexcept {
  for (std::string_view known : {"BLPOP", "BRPOP", "BRPOPLPUSH", "BLMOVE", "BLMPOP", "BZPOPMIN",
                                 "BZPOPMAX", "BZMPOP"}) {
    if (same_word(name, known)) return true;
  }
  return false;
}

bool runs_on_blocking_connection(std::vector<std::string> const& words, bool flagged) {
  if (words.empty()) return false;
  // These views point into `words`, which outlives the call.
  std::vector<std::string_view> args(words.begin() + 1, words.end());
  return runs_on_blocking_connection(words.front(), args, flagged);
}

}  // namespace kesta::redis
