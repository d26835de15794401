// A one-shot event that a coroutine can wait for, on one strand.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace kesta::redis {

class Signal {
 public:
  template <class Executor>
  explicit Signal(Executor const& executor) : timer_(executor) {
    reset();
  }

  void set() {
    set_ = true;
    timer_.cancel();
  }
  void reset() {
    set_ = false;
    // A time that is never reached, so waits end by cancellation. Moving the expiry also cancels
    // pending waits, which the loop in wait() starts again.
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  bool is_set() const noexcept { return set_; }

  asio::awaitable<void> wait() {
    // The flag decides, not the timer: after set() a new wait returns at once, and a reset()
    // before the waiter resumes makes it wait again.
    while (!set_) {
      std::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace kesta::redis
