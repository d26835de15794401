#include "redis/sentinel/watch.hpp"

#include <algorithm>

#include "redis/command.hpp"
#include "redis/io/connection.hpp"
#include "redis/random_seed.hpp"
#include "redis/sentinel/lookup.hpp"
#include "redis/sentinel/replies.hpp"

namespace kesta::redis {

namespace {

// A sentinel silent this long is asked for a PONG, which must come within
// the same time again; else the watch moves on to the next sentinel.
constexpr std::chrono::milliseconds kQuietLimit{1000};

// Between attempts: 100 ms growing to 1 s, for as long as the client runs.
ReconnectPolicy const kWatchPauses{ReconnectPolicy::kUnlimited, std::chrono::milliseconds{100},
                                   std::chrono::milliseconds{0}, std::chrono::milliseconds{1000}};

LinkSettings watch_link(SwitchWatch const& watch) {
  LinkSettings settings;
  settings.role = ConnectionRole::Sentinel;
  settings.policy = kWatchPauses;
  settings.quiet_limit = std::min(kQuietLimit, watch.limit);
  settings.ping_limit = settings.quiet_limit;
  // Only its connections made and lost are told.
  settings.tell_reconnecting = false;
  settings.seed = random_seed();
  return settings;
}

}  // namespace

SwitchWatcher::SwitchWatcher(Strand strand, SwitchWatch watch)
    : watch_(std::move(watch)),
      link_(strand, watch_link(watch_), *this, watch_.limit, watch_.observer) {}

asio::awaitable<Result<LinkRole::Target>> SwitchWatcher::where() {
  std::vector<Node> const sentinels = watch_.sentinels();
  if (sentinels.empty()) co_return Error{ErrorKind::Sentinel, "No sentinel is known."};
  co_return Target{sentinels[next_++ % sentinels.size()], nullptr};
}

asio::awaitable<Status> SwitchWatcher::set_up(std::shared_ptr<Connection> const& connection) {
  auto subscribe = std::make_shared<Request>();
  Command("SUBSCRIBE").arg("+switch-master").encode_to(subscribe->commands);
  auto confirmed = co_await timed_round_trip(connection, subscribe, watch_.limit);
  if (!confirmed) co_return std::move(confirmed).error();
  if (confirmed.value().empty() || confirmed.value().front().is_error())
    co_return Error{ErrorKind::Sentinel, "The sentinel refused SUBSCRIBE +switch-master."};
  co_return Done{};
}

// Announcements and the health check's PONGs alike, in order.
bool SwitchWatcher::on_frames(Connection&, std::vector<Value>& frames) {
  for (Value const& frame : frames) {
    if (auto node = parse_switch_master(frame, watch_.master_name)) watch_.switched(*node);
  }
  return true;
}

}  // namespace kesta::redis
