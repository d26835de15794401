#include "adapter/transaction.hpp"

#include <string>

namespace kesta::adapter {

namespace {

using redis::Error;
using redis::Result;
using redis::Value;

// The server's EXECABORT names no command; the first one it refused while
// queuing is named here, with its own error.
std::string abort_details(std::vector<Value> const& replies,
                          std::vector<std::string> const& names) {
  std::string details = replies.back().bytes;
  for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
    if (!replies[i].is_error()) continue;
    std::size_t const at = i - 1;
    std::string const name = at < names.size() ? names[at] : std::string("?");
    details += " (commands[" + std::to_string(at) + "], " + name + ": " + replies[i].bytes + ")";
    break;
  }
  return details;
}

}  // namespace

Result<std::vector<Value>> transaction_results(Result<std::vector<Value>> outcome,
                                               std::vector<std::string> const& names) {
  if (!outcome) return std::move(outcome).error();
  std::vector<Value>& replies = outcome.value();
  std::size_t const count = names.size();
  if (replies.size() != count + 2) return redis::server_error("");
  // MULTI refused, or a command refused while queuing (EXECABORT).
  if (replies.front().is_error()) return redis::server_error(replies.front().bytes);
  Value& exec = replies.back();
  if (exec.is_error()) return redis::server_error(abort_details(replies, names));
  if (exec.type == redis::Type::Nil)
    return Error{redis::ErrorKind::Unknown, "The transaction was aborted by the server."};
  return std::move(exec.elements);
}

void run_transaction(Handle const& client, std::vector<Words> commands, redis::BatchHandler done) {
  if (commands.empty()) return done(std::vector<Value>{});
  // The names stay with the answer, for an abort to name the refused one.
  std::vector<std::string> names;
  names.reserve(commands.size());
  for (Words const& words : commands) names.push_back(words.front());
  client->execute_transaction(std::move(commands),
                              [names = std::move(names),
                               done = std::move(done)](Result<std::vector<Value>> outcome) mutable {
                                done(transaction_results(std::move(outcome), names));
                              });
}

}  // namespace kesta::adapter
