/*
 * Learns a cluster's slot map by asking candidate nodes in order, one at a time. discover() opens
 * a connection to each, sends CLUSTER SLOTS and passes the reply to parse_cluster_slots(); the
 * first non-empty map is returned together with its node and the still open connection. A node
 * that fails leaves its error in last_error, and the next is usually tried. Cancellation is
 * checked again after each wait, since it may arrive while the coroutine is suspended.
 */
#include "redis/cluster/discovery.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/command.hpp"
#include "redis/connection/connection.hpp"

namespace kesta::redis {

namespace {

Error bad_reply(std::string_view why) {
  return Error{ErrorKind::Cluster, "Invalid CLUSTER SLOTS reply: " + std::string(why)};
}

Error canceled() { return Error{ErrorKind::Canceled, "Connection closed."}; }

}  // namespace

// Only the master of each entry is kept; elements after it are ignored. One malformed entry
// rejects the whole reply, so a partial map never gets out.
Result<std::vector<SlotRange>> parse_cluster_slots(Value const& reply, Node const& asked) {
  if (reply.type != Type::Array) return bad_reply("not an array.");
  std::vector<SlotRange> ranges;
  for (Value const& entry : reply.elements) {
    if (entry.type != Type::Array || entry.elements.size() < 3)
      return bad_reply("short slot range.");
    Value const& first = entry.elements[0];
    Value const& last = entry.elements[1];
    Value const& master = entry.elements[2];
    // Both ends are inclusive, so first may equal last. Checking before the casts below keeps them
    // from cutting a number down to a wrong slot.
    if (first.type != Type::Integer || last.type != Type::Integer || first.integer < 0 ||
        last.integer < first.integer || last.integer >= static_cast<std::int64_t>(kSlotCount)) {
      return bad_reply("slot numbers out of range.");
    }
    if (master.type != Type::Array || master.elements.size() < 2 ||
        !master.elements[0].is_string() || master.elements[1].type != Type::Integer ||
        master.elements[1].integer <= 0 || master.elements[1].integer > 65535) {
      return bad_reply("bad node entry.");
    }
    SlotRange range;
    range.first = static_cast<std::uint16_t>(first.integer);
    range.last = static_cast<std::uint16_t>(last.integer);
    // The replacement covers the host alone; the port still comes from the reply.
    std::string const& host = master.elements[0].bytes;
    // "?" is what a node answers when it does not know its own endpoint.
    range.master.host =
        (host.empty() || host == "?") ? asked.host : std::make_shared<const std::string>(host);
    range.master.port = static_cast<std::uint16_t>(master.elements[1].integer);
    ranges.push_back(std::move(range));
  }
  return ranges;
}

asio::awaitable<Result<Discovered>> discover(DiscoveryPlan plan) {
  std::optional<Error> last_error;
  // Each candidate fails or ends the search, so the failure kept concerns
  // the last one asked.
  auto failed_at = [&](Node const& node) {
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
      // Only an I/O failure moves on to the next node; an error of another kind from opening ends
      // the search.
      if (last_error->kind != ErrorKind::Io) co_return *last_error;
      continue;
    }
    // A node that takes the connection but never answers gets the same
    // time limit as connecting.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    // A limit of zero or less sets no deadline. The handler shares ownership of the connection and
    // the flag because it can still run, canceled, after this coroutine has moved on.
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
    // Looked at before the answer: the handler has closed the connection, so whatever round_trip()
    // gave back, the timeout is what gets reported.
    if (*timed_out) {
      last_error = io_error(std::make_error_code(std::errc::timed_out));
      continue;
    }
    if (!answer || answer.value().empty()) {
      connection->close();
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
  // Errors noted after opening may still lack an address. The fallback below is reached only with
  // an empty candidate list, as each failed candidate sets last_error.
  if (!plan.candidates.empty()) failed_at(plan.candidates.back());
  co_return last_error ? *last_error : Error{ErrorKind::Cluster, "No cluster node answered."};
}

}  // namespace kesta::redis
