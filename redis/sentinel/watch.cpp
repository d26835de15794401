#include "redis/sentinel/watch.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/command.hpp"
#include "redis/connection/connection.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/replies.hpp"

namespace kesta::redis {

namespace {

// Waits for the next frame the sentinel sends: a request that writes
// nothing is answered by whatever frame comes next.
asio::awaitable<Result<std::vector<Value>>> next_message(Connection& connection) {
  auto listen = std::make_shared<Request>();
  co_return co_await connection.round_trip(std::move(listen));
}

// Subscribes on `node` and passes announcements on until the connection
// ends. True when it was subscribed for a while.
asio::awaitable<bool> watch_one(SwitchWatch& watch, Node const& node) {
  std::shared_ptr<Connection> connection = watch.make(node);
  Status opened = co_await connection->open(watch.limit);
  if (!opened || watch.cancelled()) co_return false;
  auto subscribe = std::make_shared<Request>();
  Command("SUBSCRIBE").arg("+switch-master").encode_to(subscribe->commands);
  auto confirmed = co_await timed_round_trip(connection, subscribe, watch.limit);
  if (!confirmed || confirmed.value().empty() || confirmed.value().front().is_error()) {
    connection->close();
    co_return false;
  }
  while (!watch.cancelled()) {
    auto message = co_await next_message(*connection);
    if (!message || watch.cancelled()) break;
    for (Value const& frame : message.value()) {
      if (auto node = parse_switch_master(frame, watch.master_name)) watch.switched(*node);
    }
  }
  connection->close();
  co_return true;
}

}  // namespace

asio::awaitable<void> watch_switches(SwitchWatch watch) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t next = 0;
  unsigned failures = 0;
  while (!watch.cancelled()) {
    std::vector<Node> const sentinels = watch.sentinels();
    if (sentinels.empty()) co_return;
    Node const node = sentinels[next++ % sentinels.size()];
    bool const watched = co_await watch_one(watch, node);
    if (watch.cancelled()) co_return;
    failures = watched ? 0 : failures + 1;
    // Once round the list without luck, a pause: 100 ms growing to 1 s.
    if (failures > 0 && failures % sentinels.size() == 0) {
      auto const wait = std::chrono::milliseconds(100) * std::min(failures, 10u);
      pause.expires_after(wait);
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace kesta::redis
