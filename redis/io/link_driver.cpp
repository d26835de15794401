/*
 * Turns each action of the link machine into a coroutine or a direct call, and feeds the outcome
 * back into the machine, whose answer is the next batch of actions. An attempt runs through
 * resolve(), open() unless the lookup brought an open connection, set_up() and serve(), each
 * spawned with its own step number. The steps hand over through target_ and connection_, and a
 * step whose number is no longer current leaves both alone. The timer and the frames that arrive
 * enter the same machine, so its next wake is read again after each of them.
 */
#include "redis/io/link_driver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "redis/command.hpp"

namespace kesta::redis {

namespace {

LinkMachine::Time now() { return LinkMachine::Time::clock::now(); }

}  // namespace

void LinkRole::ping(Connection& connection) {
  auto ping = std::make_shared<Request>();
  Command("PING").encode_to(ping->commands);
  ping->retryable = false;
  connection.submit(std::move(ping));
}

LinkDriver::LinkDriver(Strand strand, LinkSettings const& settings, LinkRole& role,
                       std::chrono::milliseconds connect_timeout, ClientObserverPtr observer)
    : strand_(strand),
      role_(role),
      connect_timeout_(connect_timeout),
      observer_(std::move(observer)),
      machine_(settings),
      timer_(strand) {}

void LinkDriver::start() { carry_out(machine_.start()); }

void LinkDriver::close() { carry_out(machine_.close()); }

// Only closes: connection_ stays set until the coroutine awaiting it resumes, clears it and
// reports the outcome to the machine.
void LinkDriver::drop() {
  if (connection_) connection_->close();
}

void LinkDriver::resume_reading() {
  if (connection_) connection_->resume_reading();
  machine_.resumed(now());
  arm();
}

bool LinkDriver::on_frames(Connection& from, std::vector<Value>& frames) {
  bool const reading = role_.on_frames(from, frames);
  // Frames of a connection that is no longer the current one still reach the role, but must not
  // touch the machine's timing.
  if (&from == connection_.get()) {
    machine_.frames_read(now(), !reading);
    arm();
  }
  return reading;
}

// One action at a time, in order, also those that an action's outcome
// brings at once: nothing recurses.
void LinkDriver::carry_out(LinkActions actions) {
  for (LinkAction& action : actions) pending_.push_back(std::move(action));
  // A nested call only queues: the outer loop picks its actions up after the current one returns,
  // and arms the timer once at the end.
  if (carrying_out_) return;
  carrying_out_ = true;
  while (!pending_.empty()) {
    LinkAction action = std::move(pending_.front());
    pending_.pop_front();
    carry_out_one(action);
  }
  carrying_out_ = false;
  arm();
}

void LinkDriver::carry_out_one(LinkAction& action) {
  if (std::holds_alternative<link_action::Resolve>(action)) {
    asio::co_spawn(strand_, resolve(++step_), asio::detached);
  } else if (std::holds_alternative<link_action::Open>(action)) {
    LinkRole::Target target = std::move(*target_);
    target_.reset();
    if (target.opened) {
      connection_ = std::move(target.opened);
      // Already inside carry_out()'s loop, so the machine's answer goes straight to the queue. The
      // action in hand was moved out of the deque, so growing it is harmless.
      for (LinkAction& next : machine_.opened(connection_->address()))
        pending_.push_back(std::move(next));
    } else {
      asio::co_spawn(strand_, open(++step_, std::move(*target.node)), asio::detached);
    }
  } else if (std::holds_alternative<link_action::SetUp>(action)) {
    // The role may hold the connection from here on (a subscriber sends
    // its subscriptions): it is told when it leaves.
    set_up_ = true;
    asio::co_spawn(strand_, set_up(++step_), asio::detached);
  } else if (std::holds_alternative<link_action::Serve>(action)) {
    asio::co_spawn(strand_, serve(++step_), asio::detached);
  } else if (std::holds_alternative<link_action::Ping>(action)) {
    if (connection_) role_.ping(*connection_);
  } else if (std::holds_alternative<link_action::Drop>(action)) {
    drop();
  } else if (auto* report = std::get_if<link_action::Report>(&action)) {
    if (observer_) observer_->notify(std::move(report->event));
  } else if (auto* give_up = std::get_if<link_action::GiveUp>(&action)) {
    role_.gave_up(std::move(give_up->why));
  } else if (std::holds_alternative<link_action::Done>(action)) {
    finish();
  }
  // Wait: arm() after every batch sets the timer for next_wake().
}

void LinkDriver::finish() {
  // Outdates the coroutine in flight: a resolve() begun as step 4 resumes to find 5 and returns
  // without telling the machine.
  ++step_;
  if (target_ && target_->opened) target_->opened->close();
  target_.reset();
  std::shared_ptr<Connection> connection = std::exchange(connection_, nullptr);
  if (connection) connection->close();
  // The exchange makes left() come once for each setup begun, whichever path ends it.
  if (std::exchange(set_up_, false)) role_.left();
  role_.cancel();
}

void LinkDriver::arm() {
  LinkMachine::Time const wake = machine_.next_wake();
  if (wake == armed_) return;
  armed_ = wake;
  // A wait that had already expired when the timer was moved can still complete without an error;
  // its older number gives it away.
  std::uint64_t const arming = ++arming_;
  timer_.expires_at(wake);
  if (wake == LinkMachine::Time::max()) return;
  timer_.async_wait([this, keep = role_.keep_alive(), arming](std::error_code ec) {
    if (ec || arming != arming_) return;
    // Nothing is armed now. Left at the old time, a machine asking for that same wake again would
    // get no timer.
    armed_ = LinkMachine::Time::max();
    carry_out(machine_.timer(now()));
  });
}

asio::awaitable<void> LinkDriver::resolve(std::uint64_t step) {
  auto keep = role_.keep_alive();
  if (step != step_) co_return;  // closed before it began
  Result<LinkRole::Target> where = co_await role_.where();
  if (step != step_) {
    // finish() ran before this target was stored, so nobody else would close the connection it
    // carries.
    if (where && where.value().opened) where.value().opened->close();
    co_return;
  }
  if (!where) {
    role_.attempt_failed();
    carry_out(machine_.resolve_failed(std::move(where).error(), role_.round_heard(), now()));
    co_return;
  }
  target_ = std::move(where).value();
  carry_out(machine_.resolved());
}

asio::awaitable<void> LinkDriver::open(std::uint64_t step, Node node) {
  auto keep = role_.keep_alive();
  if (step != step_) co_return;  // closed before it began
  std::shared_ptr<Connection> connection = role_.make(node);
  // Stored before the await, so that drop() and finish() can close a connection still being
  // opened.
  connection_ = connection;
  Status opened = co_await connection->open(connect_timeout_);
  if (step != step_) {
    connection->close();
    co_return;
  }
  if (!opened) {
    connection_.reset();
    role_.attempt_failed();
    carry_out(machine_.open_failed(std::move(opened).error(), role_.round_heard(), now()));
    co_return;
  }
  carry_out(machine_.opened(connection->address()));
}

asio::awaitable<void> LinkDriver::set_up(std::uint64_t step) {
  auto keep = role_.keep_alive();
  if (step != step_) co_return;  // closed before it began
  std::shared_ptr<Connection> connection = connection_;
  Status done = co_await role_.set_up(connection);
  // finish() has already closed the connection and called left().
  if (step != step_) co_return;
  if (!done) {
    if (connection) connection->close();
    connection_.reset();
    // Cleared before the machine hears of it: its actions may run finish(), which would otherwise
    // call left() a second time.
    set_up_ = false;
    role_.left();
    role_.attempt_failed();
    carry_out(machine_.setup_failed(std::move(done).error(), role_.round_heard(), now()));
    co_return;
  }
  carry_out(machine_.set_up(now()));
}

asio::awaitable<void> LinkDriver::serve(std::uint64_t step) {
  auto keep = role_.keep_alive();
  if (step != step_) co_return;  // closed before it began
  std::shared_ptr<Connection> connection = connection_;
  // Suspended here for as long as the connection serves; a drop() ends up here too, and is
  // reported as a loss.
  Error lost = co_await connection->serve_frames(*this);
  if (step != step_) co_return;
  connection_.reset();
  set_up_ = false;
  role_.left();
  carry_out(machine_.lost(std::move(lost), now()));
}

}  // namespace kesta::redis
