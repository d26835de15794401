// One connection of any role through its life, without I/O: where to
// connect, connect, set up, serve with a health check, wait, give up. The
// role answers where and how to set up; the driver carries out each action
// and feeds back what happened. Every role waits with one Backoff and gives
// up by one rule (ReconnectRounds).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/wire/client_events.hpp"
#include "redis/wire/health_check.hpp"
#include "redis/wire/reconnect.hpp"

namespace kesta::redis {

struct LinkSettings {
  ConnectionRole role = ConnectionRole::Command;
  ReconnectPolicy policy;
  // No frame for this long while serving: a PING, and no frame within
  // `ping_limit` after it drops the connection. 0: no health check.
  std::chrono::milliseconds quiet_limit{0};
  std::chrono::milliseconds ping_limit{0};
  // Whether each wait after a loss is told as Reconnecting.
  bool tell_reconnecting = true;
  std::uint32_t seed = 0;
};

namespace link_action {

// Ask the role where to connect: resolved() or resolve_failed().
struct Resolve {};
// Open the connection there: opened() or open_failed().
struct Open {};
// Send the role's setup: set_up() or setup_failed().
struct SetUp {};
// Read and write until the connection ends: lost().
struct Serve {};
// Send a PING on the serving connection.
struct Ping {};
// Close the connection; `why` is what lost() will report.
struct Drop {
  Error why;
};
// Arm the timer for next_wake(): timer() then.
struct Wait {};
// Tell the observer.
struct Report {
  ClientEvent event;
};
// The role ends for good with `why`; Done follows.
struct GiveUp {
  Error why;
};
// Nothing more: close whatever is open.
struct Done {};

}  // namespace link_action

using LinkAction =
    std::variant<link_action::Resolve, link_action::Open, link_action::SetUp, link_action::Serve,
                 link_action::Ping, link_action::Drop, link_action::Wait, link_action::Report,
                 link_action::GiveUp, link_action::Done>;
using LinkActions = std::vector<LinkAction>;

class LinkMachine {
 public:
  using Time = std::chrono::steady_clock::time_point;

  enum class State : std::uint8_t { Idle, Resolving, Opening, SettingUp, Serving, Waiting, Done };

  explicit LinkMachine(LinkSettings const& settings);

  State state() const noexcept { return state_; }
  // A connection served since start(): the next one sets up again what the
  // role held.
  bool served() const noexcept { return served_; }
  std::string const& address() const noexcept { return address_; }
  ReconnectRounds const& rounds() const noexcept { return rounds_; }

  // From Idle or Done: a fresh life, nothing carried over.
  LinkActions start();
  LinkActions resolved();
  // `heard`: a source of the deployment answered in this round.
  LinkActions resolve_failed(Error why, bool heard, Time now);
  LinkActions opened(std::string address);
  LinkActions open_failed(Error why, bool heard, Time now);
  LinkActions set_up(Time now);
  LinkActions setup_failed(Error why, bool heard, Time now);
  // While serving. `paused`: the role holds off reading (a slow listener),
  // which is not silence.
  void frames_read(Time now, bool paused);
  void resumed(Time now);
  LinkActions lost(Error why, Time now);
  LinkActions timer(Time now);
  LinkActions close();

  // When timer() is due next; max: never.
  Time next_wake() const noexcept;

 private:
  LinkActions fail_round(Error why, bool heard, Time now);
  LinkActions wait(Error const& cause, Time now);
  ClientEvent event(ClientEvent::Type type, std::optional<Error> error = std::nullopt) const;

  LinkSettings settings_;
  Backoff backoff_;
  ReconnectRounds rounds_;
  State state_ = State::Idle;
  std::string address_;      // of the connection served last
  bool served_ = false;      // since start()
  Time wake_ = Time::max();  // Waiting: the next attempt
  HealthCheck health_;
  std::optional<Error> dropped_;
};

}  // namespace kesta::redis
