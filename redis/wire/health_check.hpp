// The one health rule of every connection role: a PING once a connection
// was silent for the quiet limit, and the connection given up when nothing
// is heard within the PING limit after it. A role holding off reading (a
// slow listener) is not silent. No I/O: the caller says what it heard and
// when, and asks at next_wake() what is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "redis/error.hpp"

namespace kesta::redis {

class HealthCheck {
 public:
  using Time = std::chrono::steady_clock::time_point;

  enum class Due : std::uint8_t {
    None,   // nothing to wait for: off, or held off
    Later,  // ask again at next_wake()
    Ping,   // send a PING now; its limit counts from now
    Drop,   // the PING went unanswered: the connection is lost
  };

  // A quiet limit of 0: no check at all.
  HealthCheck(std::chrono::milliseconds quiet_limit, std::chrono::milliseconds ping_limit) noexcept
      : quiet_limit_(quiet_limit), ping_limit_(ping_limit) {}

  bool enabled() const noexcept { return quiet_limit_.count() > 0; }
  // A PING sent and not yet answered by anything read.
  bool pinging() const noexcept { return pinged_.has_value(); }

  // Serving begins, or frames were read (a PONG or anything else): silence
  // counts from `now`. `paused`: the role holds off reading after them.
  void heard(Time now, bool paused = false) noexcept {
    last_ = now;
    pinged_.reset();
    paused_ = paused;
  }
  // The role reads again: silence counts from now, not from before it held off.
  void resumed(Time now) noexcept {
    if (!paused_) return;
    paused_ = false;
    last_ = now;
  }

  Due check(Time now) noexcept {
    if (!enabled() || paused_) return Due::None;
    if (pinged_) return now < *pinged_ + ping_limit_ ? Due::Later : Due::Drop;
    if (now < last_ + quiet_limit_) return Due::Later;
    pinged_ = now;
    return Due::Ping;
  }

  // When check() has something to say next; max: never.
  Time next_wake() const noexcept {
    if (!enabled() || paused_) return Time::max();
    return pinged_ ? *pinged_ + ping_limit_ : last_ + quiet_limit_;
  }

 private:
  std::chrono::milliseconds quiet_limit_;
  std::chrono::milliseconds ping_limit_;
  Time last_{};
  std::optional<Time> pinged_;  // sent then, unanswered
  bool paused_ = false;
};

// What a connection given up by the check is lost with.
inline Error no_reply_to_ping() {
  return Error{ErrorKind::Timeout, "No reply to PING: connection lost."};
}

}  // namespace kesta::redis
