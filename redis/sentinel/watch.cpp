#include "redis/sentinel/watch.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/command.hpp"
#include "redis/io/connection.hpp"
#include "redis/random_seed.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/replies.hpp"
#include "redis/wire/reconnect.hpp"

namespace kesta::redis {

namespace {

// A sentinel silent this long is asked for a PONG, which must come within
// the same time again; else the watch moves on to the next sentinel.
// Announcements and PONGs alike come to the listener as frames.
constexpr std::chrono::milliseconds kQuietLimit{1000};

// Between turns of the sentinel list without luck.
ReconnectPolicy const kWatchPauses{ReconnectPolicy::kUnlimited, std::chrono::milliseconds{100},
                                   std::chrono::milliseconds{0}, std::chrono::milliseconds{1000}};

// What the watching loop and its health check share.
struct WatchState {
  std::uint64_t frames = 0;
  bool watching = true;  // false once watch_one returned: `watch` is not touched then
  SwitchWatch* watch = nullptr;
};

void pass_on(WatchState& state, std::vector<Value> const& frames) {
  ++state.frames;
  if (!state.watching || state.watch->cancelled()) return;
  for (Value const& frame : frames) {
    if (auto node = parse_switch_master(frame, state.watch->master_name))
      state.watch->switched(*node);
  }
}

// Every frame of the subscribed connection, in order: announcements and
// the health check's PONGs.
struct WatchListener final : FrameListener {
  explicit WatchListener(std::shared_ptr<WatchState> state) : state(std::move(state)) {}
  bool on_frames(Connection&, std::vector<Value>& frames) override {
    pass_on(*state, frames);
    return true;
  }
  std::shared_ptr<WatchState> state;
};

// A PING after a quiet while; no frame within the limit closes the
// connection, which ends the watching loop.
asio::awaitable<void> check_health(std::shared_ptr<Connection> connection,
                                   std::shared_ptr<WatchState> state,
                                   std::chrono::milliseconds quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = state->frames;
  while (state->watching && !connection->closed()) {
    timer.expires_after(quiet);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->watching || connection->closed()) break;
    if (state->frames != seen) {
      seen = state->frames;
      continue;
    }
    auto ping = std::make_shared<Request>();
    Command("PING").encode_to(ping->commands);
    connection->submit(std::move(ping));
    timer.expires_after(quiet);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->watching || connection->closed()) break;
    if (state->frames == seen) {
      connection->close();
      break;
    }
    seen = state->frames;
  }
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
  auto state = std::make_shared<WatchState>();
  state->watch = &watch;
  asio::co_spawn(co_await asio::this_coro::executor,
                 check_health(connection, state, std::min(kQuietLimit, watch.limit)),
                 asio::detached);
  WatchListener listener(state);
  auto tell = [&](ClientEvent::Type type, std::optional<Error> error) {
    report(watch.observer, [&] {
      ClientEvent event;
      event.type = type;
      event.address = connection->address();
      event.role = ConnectionRole::Sentinel;
      event.error = std::move(error);
      return event;
    });
  };
  if (!watch.cancelled()) {
    tell(ClientEvent::Type::Connect, std::nullopt);
    Error lost = co_await connection->serve_frames(listener);
    // A stop of the client is no loss.
    if (!watch.cancelled()) tell(ClientEvent::Type::Disconnect, std::move(lost));
  }
  state->watching = false;
  connection->close();
  co_return true;
}

}  // namespace

asio::awaitable<void> watch_switches(SwitchWatch watch) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t next = 0;
  unsigned failures = 0;
  // The watch never gives up while the client runs: it is how the client
  // hears of a switch. Its pauses come from the shared backoff.
  Backoff backoff(kWatchPauses, random_seed());
  while (!watch.cancelled()) {
    std::vector<Node> const sentinels = watch.sentinels();
    if (sentinels.empty()) co_return;
    Node const node = sentinels[next++ % sentinels.size()];
    bool const watched = co_await watch_one(watch, node);
    if (watch.cancelled()) co_return;
    failures = watched ? 0 : failures + 1;
    // Once round the list without luck, a pause: 100 ms growing to 1 s.
    if (failures > 0 && failures % sentinels.size() == 0) {
      pause.expires_after(backoff.next(static_cast<unsigned>(failures / sentinels.size()) - 1));
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace kesta::redis
