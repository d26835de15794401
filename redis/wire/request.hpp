// One unit of work on a connection: one or more commands written together
// and answered by as many replies, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/cluster/route.hpp"
#include "redis/error.hpp"
#include "redis/resp/reply_shape.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

// The reply of a one-command request: an error frame, even one nested in an
// array, fails it. The reply is moved out of `outcome`, which keeps its
// storage.
inline Result<Value> take_single_reply(Result<std::vector<Value>>& outcome) {
  if (!outcome) return std::move(outcome).error();
  std::vector<Value>& replies = outcome.value();
  if (replies.empty()) return server_error("");
  if (Value const* failure = find_error(replies.front())) return server_error(failure->bytes);
  return std::move(replies.front());
}

inline Result<Value> single_reply(Result<std::vector<Value>> outcome) {
  return take_single_reply(outcome);
}

// The reply of a one-command request taken whole: only an error frame as
// the reply itself fails it.
inline Result<Value> take_whole_reply(Result<std::vector<Value>>& outcome) {
  if (!outcome) return std::move(outcome).error();
  std::vector<Value>& replies = outcome.value();
  if (replies.empty()) return server_error("");
  if (replies.front().is_error()) return server_error(replies.front().bytes);
  return std::move(replies.front());
}

inline Result<Value> whole_reply(Result<std::vector<Value>> outcome) {
  return take_whole_reply(outcome);
}

// A command written and unanswered when its connection was lost: the server
// may or may not have run it, and it is not sent again.
inline constexpr std::string_view kOutcomeUnknown =
    "Connection lost after the command was sent; it may or may not have been applied.";

inline Error outcome_unknown() { return Error{ErrorKind::Io, std::string(kOutcomeUnknown)}; }

// What goes before a request sent after an ASK redirection.
inline constexpr std::string_view kAskingCommand = "*1\r\n$6\r\nASKING\r\n";

// Shared by the requests of one batch: once one of them may have been
// applied without an answer, the others are not sent any more either.
struct BatchFate {
  bool outcome_unknown = false;
};

// Keeps a dropped request's small buffers for the next request made on the
// same thread (request_shelf.hpp).
void shelve_request_buffers(std::string& commands, std::vector<Value>& replies) noexcept;

struct Request {
  ~Request() { shelve_request_buffers(commands, replies); }

  using Completion = UniqueFunction<void(Result<std::vector<Value>>)>;
  using SingleCompletion = UniqueFunction<void(Result<Value>)>;

  std::string commands;  // the encoded commands, as the caller gave them
  std::size_t command_count = 1;
  std::optional<std::uint16_t> slot;  // cluster routing; none for keyless
  // ASKING goes first, its reply dropped.
  bool asking = false;
  bool retryable = true;   // QUIT is never sent twice
  bool read_only = false;  // may be written again after a lost reply
  bool blocking = false;   // waits on the server by design (XREADGROUP BLOCK)
  bool isolated = false;   // goes to a connection of the blocking role
  // MULTI, commands, EXEC: a redirection of any of them sends it all again.
  bool transaction = false;
  // `single` gets the reply whole (whole_reply), error elements kept.
  bool whole = false;
  // What a lone command's reader can use of its reply; the parser skips the rest.
  ReplyShape reply_shape = ReplyShape::Any;
  // The router's own requests, answered to the router.
  enum class Purpose : std::uint8_t { Call, Quit, Refresh };
  Purpose purpose = Purpose::Call;
  std::shared_ptr<BatchFate> batch;
  // Times written to a connection; the core takes back the writes the
  // server refused to run (a redirection, a transient refusal).
  unsigned attempts = 0;
  // Where the router core sends it; nothing else reads it.
  Route route;
  std::uint32_t sent_to = ~0u;              // the router's id of the node written to last
  std::chrono::milliseconds block_time{0};  // of a blocking command; 0: forever
  std::vector<Value> replies;
  // One of the two is set: `single` for a lone command, answered with
  // single_reply(), so its handler needs no wrapper of its own.
  Completion done;
  SingleCompletion single;

  std::size_t expected_replies() const noexcept { return command_count + (asking ? 1 : 0); }

  // The shape of the reply that arrives next: ASKING's and a batch's are
  // read whole.
  ReplyShape next_reply_shape() const noexcept {
    if (!single || whole || command_count != 1) return ReplyShape::Any;
    return asking && replies.empty() ? ReplyShape::Any : reply_shape;
  }

  // Appends what this attempt puts on the wire.
  void append_wire(std::string& out) const {
    if (asking) out.append(kAskingCommand);
    out.append(commands);
  }

  // False once answered (or timed out): nothing more to send.
  bool open() const noexcept { return static_cast<bool>(done) || static_cast<bool>(single); }

  // Called once; the request may be dropped afterwards.
  void finish(Result<std::vector<Value>> outcome) {
    if (single) {
      SingleCompletion completion = std::move(single);
      Result<Value> reply = whole ? take_whole_reply(outcome) : take_single_reply(outcome);
      // The replies' storage stays with the request, and goes with its
      // other buffers to the shelf when it is dropped (request_shelf.hpp).
      if (outcome) {
        replies = std::move(outcome).value();
        replies.clear();
      }
      completion(std::move(reply));
      return;
    }
    if (!done) return;
    Completion completion = std::move(done);
    done = nullptr;
    completion(std::move(outcome));
  }
};

// The reply by which the server refused the whole request (MOVED, ASK,
// TRYAGAIN ...), when it may be one: a lone command's error; in a
// transaction that EXEC failed, the first queued command's error, or EXEC's.
inline Value const* refusal_reply(Request const& request) {
  std::vector<Value> const& replies = request.replies;
  if (!request.transaction) {
    bool const lone_error =
        request.command_count == 1 && replies.size() == 1 && replies[0].is_error();
    return lone_error ? &replies[0] : nullptr;
  }
  if (replies.size() != request.command_count || !replies.back().is_error()) return nullptr;
  for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
    if (replies[i].is_error()) return &replies[i];
  }
  return &replies.back();
}

using RequestPtr = std::shared_ptr<Request>;

}  // namespace kesta::redis
