/*
 * Keeps the router's state flags and the callers waiting on them. became_connected() and stop()
 * set their flags before notify(), so a waiter that calls wait_connected() again is answered at
 * once instead of queued. Quit waiters hear only from quit_done().
 */
#include "redis/cluster/lifecycle.hpp"

#include <utility>

namespace kesta::redis {

void Lifecycle::notify(std::vector<Waiter>& waiters, Status const& outcome) {
  // A waiter may add another: it is kept for the next notify.
  std::vector<Waiter> taken = std::move(waiters);
  waiters.clear();
  for (Waiter& waiter : taken) waiter(Status(outcome));
}

bool Lifecycle::start() noexcept {
  if (started_ || stopped_) return false;
  started_ = true;
  return true;
}

void Lifecycle::wait_connected(Waiter done) {
  // A stop wins over an earlier connection; a client that has merely lost its connection still
  // reports success.
  if (stopped_) {
    done(Status(*stop_error_));
  } else if (ever_connected_) {
    done(Status(Done{}));
  } else {
    connect_waiters_.push_back(std::move(done));
  }
}

void Lifecycle::became_connected() {
  connected_ = true;
  if (ever_connected_) return;
  ever_connected_ = true;
  notify(connect_waiters_, Status(Done{}));
}

bool Lifecycle::stop(Error const& why) {
  if (stopped_) return false;
  stopped_ = true;
  connected_ = false;
  stop_error_ = why;
  notify(connect_waiters_, Status(why));
  return true;
}

void Lifecycle::begin_quit(Waiter done, std::size_t connections) {
  quitting_ = true;
  quit_waiters_.push_back(std::move(done));
  quit_remaining_ = connections;
}

// The zero test keeps an extra answer from wrapping the counter: with two connections the calls
// give false, true, then false.
bool Lifecycle::quit_answered() noexcept { return quit_remaining_ != 0 && --quit_remaining_ == 0; }

void Lifecycle::quit_done() { notify(quit_waiters_, Status(Done{})); }

}  // namespace kesta::redis
