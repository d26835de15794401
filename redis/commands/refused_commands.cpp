/*
 * Decides whether a generic call must be turned down and writes the message that says why.
 * refusal_of compares the first one or two words of the call with the rows of a constant table, in
 * order, and builds the text from the first row that matches; no match gives nullopt. A row with
 * an empty `sub` covers every call of that name, while one with a subcommand leaves the
 * container's other subcommands alone.
 */
#include "redis/commands/refused_commands.hpp"

#include <string_view>

namespace kesta::redis {

namespace {

// Why: most refused commands change the one connection every call shares;
// the others leave it without a reply, and every later call would read the
// reply of the call before it.
constexpr std::string_view kShared =
    "it would change the connection that every call of the client shares";
constexpr std::string_view kNoReply =
    "it can go without a reply, and every later call of the client would read the reply of the "
    "call before it";

constexpr std::string_view kConnArguments = "give it in conn's arguments";
constexpr std::string_view kTransaction = "use transaction(client, commands) from kesta/extra";
constexpr std::string_view kFunctions =
    "WATCH is not offered: for logic that reads, then writes, load a function and call it with "
    "fcall";
constexpr std::string_view kSubscribe = "use subscribe from kesta/extra";
constexpr std::string_view kOwnConnection =
    "it takes the connection over; run it from a tool on a connection of its own";
constexpr std::string_view kNodes = "the client chooses the nodes it reads from itself";

// Rows are filled by position, so `why` stays last: the rows that refuse for the shared connection
// can then leave it out.
struct Refused {
  std::string_view name;
  std::string_view sub;  // empty: the whole command
  std::string_view instead;
  std::string_view why = kShared;
};

// Names and subcommands must be written in lower case here: same_word folds only the caller's
// word, so a row with a capital would never match.
constexpr Refused kRefused[] = {
    {"select", "", kConnArguments},
    {"auth", "", kConnArguments},
    {"hello", "", kConnArguments},
    {"reset", "",
     "it would drop the connection's login, database and protocol; use quit() and conn"},
    {"quit", "", "use quit()"},
    {"client", "reply", "every call of the client waits for its reply", kNoReply},
    {"client", "tracking", "client-side caching is not offered yet"},
    {"readonly", "", kNodes},
    {"readwrite", "", kNodes},
    {"asking", "", "the client follows ASK redirections itself"},
    {"monitor", "", kOwnConnection},
    {"sync", "", kOwnConnection},
    {"psync", "", kOwnConnection},
    // The replication handshake: ACK and GETACK are never answered to a
    // client, and the rest make the connection a replica's.
    {"replconf", "", "it is spoken by a replica to its master, on a connection of its own",
     kNoReply},
    {"script", "debug", kOwnConnection},
    {"multi", "", kTransaction},
    {"exec", "", kTransaction},
    {"discard", "", kTransaction},
    {"watch", "", kFunctions},
    {"unwatch", "", kFunctions},
    {"subscribe", "", kSubscribe},
    {"psubscribe", "", kSubscribe},
    {"ssubscribe", "", kSubscribe},
    {"unsubscribe", "", kSubscribe},
    {"punsubscribe", "", kSubscribe},
    {"sunsubscribe", "", kSubscribe},
};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

namespace {

// `lower` must already be lower case. Comparing the sizes first keeps the indexing in range and
// stops a mere prefix from matching.
bool same_word(std::string_view word, std::string_view lower) noexcept {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> refusal_of(std::vector<std::string> const& args) {
  if (args.empty()) return std::nullopt;
  // A call of one word gets an empty `sub`, which equals no row's subcommand: CLIENT alone is not
  // refused.
  std::string_view const sub = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  for (Refused const& refused : kRefused) {
    // Checked on every call: no copy of the words.
    if (!same_word(args[0], refused.name)) continue;
    // CLIENT TRACKING fails here on the "reply" row and matches the next one; CLIENT ID fails on
    // both and ends in nullopt.
    if (!refused.sub.empty() && !same_word(sub, refused.sub)) continue;
    // The message uses the table's words, not the caller's, so argument values such as the
    // password given to AUTH do not end up in it.
    std::string what = upper_ascii(refused.name);
    if (!refused.sub.empty()) what += " " + upper_ascii(refused.sub);
    // For QUIT this gives "QUIT is refused: it would change the connection that every call of the
    // client shares; use quit()."
    return what + " is refused: " + std::string(refused.why) + "; " + std::string(refused.instead) +
           ".";
  }
  return std::nullopt;
}

}  // namespace kesta::redis
