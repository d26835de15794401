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

// XREAD and XREADGROUP read as the server reads them: GROUP takes the group
// and the consumer, COUNT and BLOCK one word each, NOACK none; STREAMS ends
// the options, and after it keys and ids may be any word. A word the server
// would refuse ends the call with an error, so it blocks nothing.
bool stream_read_blocks(std::span<std::string_view const> args, bool group_read) noexcept {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::size_t const more = args.size() - i - 1;
    std::string_view const option = args[i];
    if (same_word(option, "BLOCK") && more >= 1) return true;
    if (same_word(option, "COUNT") && more >= 1) {
      ++i;
    } else if (same_word(option, "STREAMS") && more >= 1) {
      return false;
    } else if (group_read && same_word(option, "GROUP") && more >= 2) {
      i += 2;
    } else if (!group_read || !same_word(option, "NOACK")) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool runs_on_blocking_connection(std::string_view name, std::span<std::string_view const> args,
                                 bool flagged) noexcept {
  if (same_word(name, "WAIT") || same_word(name, "WAITAOF")) return true;
  bool const group_read = same_word(name, "XREADGROUP");
  if (group_read || same_word(name, "XREAD")) return stream_read_blocks(args, group_read);
  return flagged;
}

bool blocking_by_name(std::string_view name) noexcept {
  for (std::string_view known :
       {"BLPOP", "BRPOP", "BRPOPLPUSH", "BLMOVE", "BLMPOP", "BZPOPMIN", "BZPOPMAX", "BZMPOP"}) {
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
