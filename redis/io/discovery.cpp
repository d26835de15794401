/*
 * Asks the candidates for the slot map one after another, each over a new connection. A candidate
 * that fails leaves its error in last_error and the loop moves on, except when opening fails with
 * a kind other than Io. Success hands the open connection to the caller together with the ranges.
 * Cancellation is checked again after each network wait, because the client may stop while this
 * coroutine is suspended.
 */
#include "redis/io/discovery.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/command.hpp"
#include "redis/io/connection.hpp"

namespace kesta::redis {

namespace {

Error canceled() { return Error{ErrorKind::Canceled, "Connection closed."}; }

}  // namespace

asio::awaitable<Result<Discovered>> discover(DiscoveryPlan plan) {
  std::optional<Error> last_error;
  // Each candidate fails or ends the search, so the failure kept concerns
  // the last one asked.
  auto failed_at = [&](Node const& node) {
    // An address already present is kept. Opening failures are filled in at once, since they may
    // return from inside the loop; later ones get theirs after it.
    if (last_error && last_error->address.empty()) last_error->address = node_address(node);
  };
  for (Node const& candidate : plan.candidates) {
    if (plan.cancelled()) co_return canceled();
    std::shared_ptr<Connection> connection = plan.make(candidate);
    Status opened = co_await connection->open(plan.limit);
    if (plan.cancelled()) {
      connection->close();
      co_return canceled();
    }
    if (!opened) {
      last_error = std::move(opened).error();
      failed_at(candidate);
      // Timeouts while opening also have the kind Io, so a slow node doesn't end the search.
      if (last_error->kind != ErrorKind::Io) co_return *last_error;
      continue;
    }
    // A node that takes the connection but never answers gets the same
    // time limit as connecting.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    // This is a fresh deadline: with a limit of 2000 ms, one candidate can take about 4000 ms.
    if (plan.limit.count() > 0) {
      deadline.expires_after(plan.limit);
      deadline.async_wait([connection, timed_out](std::error_code ec) {
        if (ec) return;
        *timed_out = true;
        connection->close();
      });
    }
    auto request = std::make_shared<Request>();
    Command("CLUSTER").arg("SLOTS").encode_to(request->commands);
    auto answer = co_await connection->round_trip(request);
    deadline.cancel();
    if (plan.cancelled()) {
      connection->close();
      co_return canceled();
    }
    // Tested before `answer`, whose error would only describe the closed connection. The timer's
    // handler has already closed it.
    if (*timed_out) {
      last_error = io_error(std::make_error_code(std::errc::timed_out));
      continue;
    }
    if (!answer || answer.value().empty()) {
      connection->close();
      // An answer without values becomes "No response!" through the empty text.
      last_error = answer ? server_error("") : std::move(answer).error();
      continue;
    }
    Value const& reply = answer.value().front();
    if (reply.is_error()) {
      connection->close();
      last_error = server_error(reply.bytes);
      continue;
    }
    auto ranges = parse_cluster_slots(reply, candidate);
    if (!ranges) {
      connection->close();
      last_error = std::move(ranges).error();
      continue;
    }
    if (ranges.value().empty()) {
      connection->close();
      last_error = Error{ErrorKind::Cluster, "The cluster serves no slots."};
      continue;
    }
    co_return Discovered{std::move(ranges).value(), candidate, std::move(connection)};
  }
  if (!plan.candidates.empty()) failed_at(plan.candidates.back());
  co_return last_error ? *last_error : Error{ErrorKind::Cluster, "No cluster node answered."};
}

}  // namespace kesta::redis
