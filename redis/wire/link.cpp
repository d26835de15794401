/*
 * Runs the life of one connection as a state machine that does no I/O: each event method checks
 * the state, moves it on and returns the actions the caller must carry out, in order. A good round
 * goes Resolving, Opening, SettingUp, Serving; a failed round or a loss leads to Waiting, from
 * which timer() starts the next round, or to Done. An event that arrives in a state not expecting
 * it changes nothing and returns no actions, so a completion arriving after close() has no effect.
 */
#include "redis/wire/link.hpp"

#include <utility>

namespace kesta::redis {

LinkMachine::LinkMachine(LinkSettings const& settings)
    : settings_(settings),
      backoff_(settings.policy, settings.seed),
      rounds_(settings.policy),
      health_(settings.quiet_limit, settings.ping_limit) {}

ClientEvent LinkMachine::event(ClientEvent::Type type, std::optional<Error> error) const {
  ClientEvent event;
  event.type = type;
  event.address = address_;
  event.role = settings_.role;
  event.error = std::move(error);
  return event;
}

LinkActions LinkMachine::start() {
  // A finished link may start again; a running one ignores the call.
  if (state_ != State::Idle && state_ != State::Done) return {};
  rounds_.reset();
  served_ = false;
  dropped_.reset();
  wake_ = Time::max();
  state_ = State::Resolving;
  return {link_action::Resolve{}};
}

LinkActions LinkMachine::resolved() {
  if (state_ != State::Resolving) return {};
  state_ = State::Opening;
  return {link_action::Open{}};
}

LinkActions LinkMachine::resolve_failed(Error why, bool heard, Time now) {
  if (state_ != State::Resolving) return {};
  return fail_round(std::move(why), heard, now);
}

LinkActions LinkMachine::opened(std::string address) {
  if (state_ != State::Opening) return {};
  address_ = std::move(address);
  state_ = State::SettingUp;
  return {link_action::SetUp{}};
}

LinkActions LinkMachine::open_failed(Error why, bool heard, Time now) {
  if (state_ != State::Opening) return {};
  return fail_round(std::move(why), heard, now);
}

LinkActions LinkMachine::set_up(Time now) {
  if (state_ != State::SettingUp) return {};
  state_ = State::Serving;
  // Failures before this connection no longer count: a later loss begins again at attempt 1.
  rounds_.reset();
  served_ = true;
  health_.heard(now);
  dropped_.reset();
  LinkActions actions{link_action::Report{event(ClientEvent::Type::Connect)}, link_action::Serve{}};
  if (health_.enabled()) actions.emplace_back(link_action::Wait{});
  return actions;
}

LinkActions LinkMachine::setup_failed(Error why, bool heard, Time now) {
  if (state_ != State::SettingUp) return {};
  // `why` is copied here because fail_round() takes it over next; the Drop comes before any Wait
  // or GiveUp.
  LinkActions actions{link_action::Drop{why}};
  LinkActions failed = fail_round(std::move(why), heard, now);
  actions.insert(actions.end(), failed.begin(), failed.end());
  return actions;
}

void LinkMachine::frames_read(Time now, bool paused) {
  if (state_ == State::Serving) health_.heard(now, paused);
}

void LinkMachine::resumed(Time now) {
  if (state_ == State::Serving) health_.resumed(now);
}

LinkActions LinkMachine::lost(Error why, Time now) {
  if (state_ != State::Serving) return {};
  // After a missed PONG, the timeout kept by timer() is the reason told, not the error that
  // dropping the connection produced.
  if (dropped_) why = *std::exchange(dropped_, std::nullopt);
  LinkActions actions{link_action::Report{event(ClientEvent::Type::Disconnect, why)}};
  // With no attempts allowed the first loss is final; otherwise the loss itself is not counted as
  // a failed round.
  if (settings_.policy.max_attempts == 0) {
    state_ = State::Done;
    actions.emplace_back(link_action::GiveUp{std::move(why)});
    actions.emplace_back(link_action::Done{});
    return actions;
  }
  LinkActions waiting = wait(why, now);
  actions.insert(actions.end(), waiting.begin(), waiting.end());
  return actions;
}

LinkActions LinkMachine::fail_round(Error why, bool heard, Time now) {
  if (rounds_.failed(heard)) {
    state_ = State::Done;
    return {link_action::GiveUp{std::move(why)}, link_action::Done{}};
  }
  return wait(why, now);
}

LinkActions LinkMachine::wait(Error const& cause, Time now) {
  std::chrono::milliseconds const delay = backoff_.next(rounds_.rounds());
  state_ = State::Waiting;
  wake_ = now + delay;
  LinkActions actions;
  // Rounds before the first successful setup are retried without a Reconnecting event.
  if (served_ && settings_.tell_reconnecting) {
    ClientEvent told = event(ClientEvent::Type::Reconnecting);
    told.cause = cause;
    told.attempt = rounds_.rounds() + 1;
    told.delay = delay;
    actions.emplace_back(link_action::Report{std::move(told)});
  }
  actions.emplace_back(link_action::Wait{});
  return actions;
}

LinkActions LinkMachine::timer(Time now) {
  if (state_ == State::Waiting) {
    // Woken early: the deadline stands and the caller waits again.
    if (now < wake_) return {link_action::Wait{}};
    wake_ = Time::max();
    state_ = State::Resolving;
    return {link_action::Resolve{}};
  }
  // Once a Drop is asked for, the state stays Serving until lost() comes; `dropped_` prevents a
  // second Drop meanwhile.
  if (state_ != State::Serving || dropped_) return {};
  switch (health_.check(now)) {
    case HealthCheck::Due::None:
      return {};
    case HealthCheck::Due::Later:
      return {link_action::Wait{}};
    case HealthCheck::Due::Ping:
      // The Wait now runs to the PING's deadline: with both limits at 1000 ms, silence from 0
      // pings at 1000 and drops at 2000.
      return {link_action::Ping{}, link_action::Wait{}};
    case HealthCheck::Due::Drop:
      break;
  }
  Error why = no_reply_to_ping();
  dropped_ = why;
  return {link_action::Drop{std::move(why)}};
}

LinkActions LinkMachine::close() {
  if (state_ == State::Done) return {};
  state_ = State::Done;
  wake_ = Time::max();
  return {link_action::Done{}};
}

LinkMachine::Time LinkMachine::next_wake() const noexcept {
  if (state_ == State::Waiting) return wake_;
  if (state_ != State::Serving || dropped_) return Time::max();
  return health_.next_wake();
}

}  // namespace kesta::redis
