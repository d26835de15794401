/*
 * Runs the search for a serving node as one coroutine loop: each pass carries out the step the
 * round asked for over the network and feeds the outcome back, which yields the next step. A
 * sentinel gets a connection just for its questions, while at most one data node connection is
 * held as the probe and becomes the result. Both exchanges go through the same timed round trip,
 * and the loop asks cancelled() again after each of its waits.
 */
#include "redis/sentinel/lookup.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/command.hpp"
#include "redis/io/connection.hpp"

namespace kesta::redis {

namespace {

Error canceled() { return Error{ErrorKind::Canceled, "Connection closed."}; }

RequestPtr request_of(std::vector<Command> const& commands) {
  auto request = std::make_shared<Request>();
  request->command_count = commands.size();
  for (Command const& command : commands) command.encode_to(request->commands);
  return request;
}

// The replies of a sentinel, or why it gave none.
asio::awaitable<Result<std::vector<Value>>> ask_sentinel(SentinelRound const& resolver,
                                                         SentinelLookup& lookup, Node const& node) {
  std::shared_ptr<Connection> connection = lookup.make_sentinel(node);
  Status opened = co_await connection->open(lookup.limit);
  if (!opened) co_return std::move(opened).error();
  auto answer =
      co_await timed_round_trip(connection, request_of(resolver.questions()), lookup.limit);
  connection->close();
  co_return answer;
}

// ROLE's reply, or why there was none; an error reply fails the probe.
asio::awaitable<Result<Value>> ask_role(std::shared_ptr<Connection> const& connection,
                                        std::chrono::milliseconds limit) {
  RequestPtr request = std::make_shared<Request>();
  Command("ROLE").encode_to(request->commands);
  auto answer = co_await timed_round_trip(connection, std::move(request), limit);
  if (!answer) co_return std::move(answer).error();
  // An answer that holds no replies must be caught here, since front() on an empty vector is
  // undefined.
  if (answer.value().empty()) co_return server_error("");
  Value reply = std::move(answer.value().front());
  if (reply.is_error()) co_return server_error(reply.bytes);
  co_return Result<Value>(std::move(reply));
}

}  // namespace

asio::awaitable<Result<std::vector<Value>>> timed_round_trip(std::shared_ptr<Connection> connection,
                                                             RequestPtr request,
                                                             std::chrono::milliseconds limit) {
  // Shared rather than a plain local: the timer's handler may still be queued when this coroutine
  // has returned, so it must own what it touches.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  if (limit.count() > 0) {
    deadline.expires_after(limit);
    deadline.async_wait([connection, timed_out](std::error_code ec) {
      // Cancelling the timer completes its wait with an error; returning then keeps an answered
      // connection open for the caller.
      if (ec) return;
      *timed_out = true;
      connection->close();
    });
  }
  auto answer = co_await connection->round_trip(std::move(request));
  deadline.cancel();
  // The flag outranks whatever round_trip gave, so a limit that ran out is reported as timed_out
  // and not as the effect of closing the connection.
  if (*timed_out) co_return io_error(std::make_error_code(std::errc::timed_out));
  co_return answer;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> find_through_sentinels(
    SentinelRound& resolver, SentinelLookup& lookup) {
  using Kind = SentinelRound::Step::Kind;
  auto const now = [] { return SentinelRound::Clock::now(); };
  std::shared_ptr<Connection> probe;
  auto drop_probe = [&probe]() {
    if (probe) probe->close();
    probe.reset();
  };
  SentinelRound::Step step = resolver.begin(now());
  for (;;) {
    if (lookup.cancelled()) {
      drop_probe();
      co_return canceled();
    }
    switch (step.kind) {
      case Kind::Ask: {
        auto answer = co_await ask_sentinel(resolver, lookup, step.node);
        // Goes back to the check at the top of the loop, which closes the probe and returns the
        // cancellation, so a stop is not fed to the round as a sentinel's failure.
        if (lookup.cancelled()) continue;
        step = answer ? resolver.sentinel_answered(answer.value(), now())
                      : resolver.sentinel_failed(answer.error(), now());
        break;
      }
      case Kind::Probe:
      case Kind::Again: {
        if (step.kind == Kind::Probe) {
          // A further replica may be tried after one that failed, so the earlier connection is
          // closed before its pointer is replaced.
          drop_probe();
          probe = lookup.make_node(step.node);
          Status opened = co_await probe->open(lookup.limit);
          if (lookup.cancelled()) continue;
          if (!opened) {
            step = resolver.probe_failed(opened.error(), now());
            break;
          }
        } else {
          // The probe stays open during this pause, and ROLE is then sent on it again.
          asio::steady_timer wait(co_await asio::this_coro::executor, step.at);
          std::error_code ec;
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (lookup.cancelled()) continue;
        }
        auto role = co_await ask_role(probe, lookup.limit);
        if (lookup.cancelled()) continue;
        step = role ? resolver.role_answered(role.value(), now())
                    : resolver.probe_failed(role.error(), now());
        break;
      }
      case Kind::Found:
        co_return probe;
      case Kind::Failed:
        drop_probe();
        co_return step.error;
    }
  }
}

}  // namespace kesta::redis
