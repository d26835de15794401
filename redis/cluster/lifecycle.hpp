// The router's life: started, connected (once ever, and now), quitting,
// stopped with its error; and the callers waiting for the first connection
// or for a quit, all told through one notify().
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "redis/error.hpp"
#include "redis/result.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

class Lifecycle {
 public:
  using Waiter = UniqueFunction<void(Status)>;

  // False when it had started or stopped already.
  bool start() noexcept;
  bool started() const noexcept { return started_; }
  bool stopped() const noexcept { return stopped_; }
  bool quitting() const noexcept { return quitting_; }
  // Stopped or quitting: nothing more is sent.
  bool closing() const noexcept { return stopped_ || quitting_; }
  bool connected() const noexcept { return connected_; }
  bool ever_connected() const noexcept { return ever_connected_; }
  std::optional<Error> const& stop_error() const noexcept { return stop_error_; }

  void wait_connected(Waiter done);
  void became_connected();
  void disconnected() noexcept { connected_ = false; }
  // False when already stopped; otherwise the connect waiters hear `why`.
  bool stop(Error const& why);

  // Quitting with nothing to send QUIT to: the stop that follows is no failure.
  void mark_quitting() noexcept { quitting_ = true; }
  // A QUIT goes to `connections`; `done` is told once all are answered.
  void begin_quit(Waiter done, std::size_t connections);
  // One QUIT answered or lost; true for the last.
  bool quit_answered() noexcept;
  void quit_done();

 private:
  static void notify(std::vector<Waiter>& waiters, Status const& outcome);

  bool started_ = false;
  bool connected_ = false;
  bool ever_connected_ = false;
  bool quitting_ = false;
  bool stopped_ = false;
  std::optional<Error> stop_error_;
  std::size_t quit_remaining_ = 0;
  std::vector<Waiter> connect_waiters_;
  std::vector<Waiter> quit_waiters_;
};

}  // namespace kesta::redis
