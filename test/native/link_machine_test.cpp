// The link machine fed events: every transition, the give-up rule with
// heard and unheard rounds, the health check with and without frames, and
// a close in every state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "redis/wire/link.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Time = LinkMachine::Time;
using State = LinkMachine::State;

// An hour past the clock's zero, so a time left at its default value differs from every time used
// here.
Time const t0 = Time{} + 1h;

// The text "refused" is looked for later, to show that the cause travels unchanged into events and
// into the give-up.
Error io_failure() { return Error{ErrorKind::Io, "refused"}; }

// A quiet of zero means no health check. Otherwise it sets both limits: with 100ms, a connection
// served at t0 is pinged at t0 + 100ms and dropped at t0 + 200ms if nothing arrives. The 100ms and
// 1000ms in the policy are the bounds that the backoff test checks.
LinkSettings settings(unsigned max_attempts = 3, std::chrono::milliseconds quiet = 0ms) {
  LinkSettings s;
  s.role = ConnectionRole::Subscriber;
  s.policy = ReconnectPolicy{max_attempts, 100ms, 0ms, 1000ms};
  s.quiet_limit = quiet;
  s.ping_limit = quiet;
  s.seed = 7;
  return s;
}

// One letter per action, a Report as the event's type: "R" resolve, "O"
// open, "S" set up, "V" serve, "P" ping, "D" drop, "W" wait, "G" give up,
// "X" done, "c"/"d"/"r" Connect/Disconnect/Reconnecting reported.
std::string shape(LinkActions const& actions) {
  std::string out;
  for (LinkAction const& action : actions) {
    // Reports are handled first, since their letter depends on the event they carry and not on the
    // kind of action.
    if (auto const* report = std::get_if<link_action::Report>(&action)) {
      switch (report->event.type) {
        case ClientEvent::Type::Connect:
          out += 'c';
          break;
        case ClientEvent::Type::Disconnect:
          out += 'd';
          break;
        case ClientEvent::Type::Reconnecting:
          out += 'r';
          break;
        default:
          out += '?';
      }
      continue;
    }
    // The letters follow the order of the variant's alternatives, so reordering or inserting one
    // means changing this string too. The '?' at index 7 holds the place of Report, which never
    // gets this far.
    out += "ROSVPDW?GX"[action.index()];
  }
  return out;
}

// Returns the first matching event, or null. The pointer goes into the list passed in, so callers
// keep that list in a variable for as long as they use the event.
ClientEvent const* reported(LinkActions const& actions, ClientEvent::Type type) {
  for (LinkAction const& action : actions) {
    if (auto const* report = std::get_if<link_action::Report>(&action))
      if (report->event.type == type) return &report->event;
  }
  return nullptr;
}

// To serving on "127.0.0.1:6379" at t0.
void serve(LinkMachine& link) {
  // The test plays the driver's part: each call says that the step asked for by the previous one
  // has succeeded. The returned actions are dropped.
  link.start();
  link.resolved();
  link.opened("127.0.0.1:6379");
  link.set_up(t0);
}

TEST(LinkMachine, GoesThroughEveryStepOfALife) {
  LinkMachine link(settings());
  EXPECT_EQ(link.state(), State::Idle);
  EXPECT_EQ(shape(link.start()), "R");
  EXPECT_EQ(shape(link.resolved()), "O");
  EXPECT_EQ(shape(link.opened("127.0.0.1:6379")), "S");
  LinkActions served = link.set_up(t0);
  // Connect is told before serving begins, so an observer hears of the connection ahead of
  // anything read from it.
  EXPECT_EQ(shape(served), "cV");  // no health check configured: no timer
  ClientEvent const* connect = reported(served, ClientEvent::Type::Connect);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->address, "127.0.0.1:6379");
  EXPECT_EQ(connect->role, ConnectionRole::Subscriber);
  EXPECT_TRUE(link.served());

  LinkActions lost = link.lost(io_failure(), t0 + 1s);
  EXPECT_EQ(shape(lost), "drW");
  ClientEvent const* again = reported(lost, ClientEvent::Type::Reconnecting);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->attempt, 1u);
  // While reconnecting, the address is still that of the lost connection, as no new one has been
  // opened.
  EXPECT_EQ(again->address, "127.0.0.1:6379");
  ASSERT_TRUE(again->cause.has_value());
  EXPECT_EQ(again->cause->details, "refused");
  EXPECT_EQ(reported(lost, ClientEvent::Type::Disconnect)->error->details, "refused");
  EXPECT_EQ(link.state(), State::Waiting);
  // The delay told to the observer is the one really waited: the wake time is the moment of the
  // loss plus that delay.
  EXPECT_EQ(link.next_wake(), t0 + 1s + again->delay);

  EXPECT_EQ(shape(link.timer(link.next_wake() - 1ms)), "W");  // early: wait on
  EXPECT_EQ(shape(link.timer(link.next_wake())), "R");
  EXPECT_TRUE(link.served());  // the next connection sets up again what was held
  link.resolved();
  link.opened("127.0.0.1:6380");
  EXPECT_EQ(shape(link.set_up(t0 + 3s)), "cV");
  // The address follows the latest opened connection, so a move to another port shows here.
  EXPECT_EQ(link.address(), "127.0.0.1:6380");
}

TEST(LinkMachine, AFailedStepWaitsAndAFailedSetupDropsItsConnection) {
  struct Case {
    char const* name;
    // Each function begins right after start(), while the target is being resolved, and takes the
    // successful steps needed to reach the one that fails.
    std::function<LinkActions(LinkMachine&)> fail;
    char const* shape;
  };
  Case const cases[] = {
      {"resolve", [](LinkMachine& l) { return l.resolve_failed(io_failure(), false, t0); }, "W"},
      {"open",
       [](LinkMachine& l) {
         l.resolved();
         return l.open_failed(io_failure(), false, t0);
       },
       "W"},
      {"setup",
       [](LinkMachine& l) {
         // By the time setup fails a connection is already open, so it has to be dropped before
         // the wait; the two earlier failures have nothing to drop.
         l.resolved();
         l.opened("127.0.0.1:6379");
         return l.setup_failed(io_failure(), false, t0);
       },
       "DW"},
  };
  for (Case const& c : cases) {
    LinkMachine link(settings());
    link.start();
    // Never served: no Reconnecting is told.
    EXPECT_EQ(shape(c.fail(link)), c.shape) << c.name;
    EXPECT_EQ(link.state(), State::Waiting) << c.name;
    // A failure costs exactly one round, whichever step it came from.
    EXPECT_EQ(link.rounds().rounds(), 1u) << c.name;
  }
}

TEST(LinkMachine, EventsOutOfTheirStateAreIgnored) {
  // The health check is switched on, so an ignored timer cannot be explained by there being no
  // timer configured.
  LinkMachine link(settings(3, 100ms));
  EXPECT_TRUE(link.resolved().empty());
  EXPECT_TRUE(link.opened("x").empty());
  EXPECT_TRUE(link.set_up(t0).empty());
  EXPECT_TRUE(link.lost(io_failure(), t0).empty());
  EXPECT_TRUE(link.timer(t0 + 1h).empty());
  // From here the link is resolving, and only the outcome of the resolve may move it.
  link.start();
  EXPECT_TRUE(link.start().empty());  // already running
  EXPECT_TRUE(link.set_up(t0).empty());
  EXPECT_TRUE(link.open_failed(io_failure(), false, t0).empty());
  EXPECT_TRUE(link.lost(io_failure(), t0).empty());
  link.resolved();
  // A failure of the resolve that comes after its success is stale and must not disturb the
  // opening now under way.
  EXPECT_TRUE(link.resolve_failed(io_failure(), false, t0).empty());
  EXPECT_TRUE(link.setup_failed(io_failure(), false, t0).empty());
  EXPECT_EQ(link.state(), State::Opening);
}

TEST(LinkMachine, OnlyRoundsNoSourceAnsweredCountTowardGivingUp) {
  struct Case {
    unsigned max_attempts;
    // True means that some source answered although the round failed. Such a round does not count
    // toward the limit.
    std::vector<bool> heard;  // each round, failed
    bool gives_up_at_last;
  };
  // In the third row the unheard failures add up to 1, 1, 2, 2, 2, 3, so the limit of 3 is reached
  // only at the sixth round. An answered round therefore neither adds to the count nor sets it
  // back to zero.
  Case const cases[] = {
      {3, {false, false, false}, true},
      {3, {false, true, false}, false},
      {3, {false, true, false, true, true, false}, true},
      {1, {true, true, true, true}, false},  // a failover still answering is followed
      {1, {false}, true},
      {ReconnectPolicy::kUnlimited, std::vector<bool>(50, false), false},
  };
  for (Case const& c : cases) {
    LinkMachine link(settings(c.max_attempts));
    link.start();
    Time now = t0;
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
      // The link is resolving at the top of each pass, through start() at first and through the
      // timer afterwards, so this failure is always accepted.
      LinkActions actions = link.resolve_failed(io_failure(), c.heard[i], now);
      bool const last = i + 1 == c.heard.size();
      if (last && c.gives_up_at_last) {
        EXPECT_EQ(shape(actions), "GX") << c.max_attempts << " round " << i;
        EXPECT_EQ(link.state(), State::Done);
        break;
      }
      ASSERT_EQ(shape(actions), "W") << c.max_attempts << " round " << i;
      // Jumps straight to the wake time, so fifty rounds take no real waiting.
      now = link.next_wake();
      ASSERT_EQ(shape(link.timer(now)), "R");
    }
  }
}

TEST(LinkMachine, ReconnectingCountsEveryRoundAndAConnectionStartsAfresh) {
  LinkMachine link(settings(2));
  serve(link);
  LinkActions lost = link.lost(io_failure(), t0);
  // The loss itself is told as attempt 1, which is why the loop below starts at 2.
  EXPECT_EQ(reported(lost, ClientEvent::Type::Reconnecting)->attempt, 1u);
  // Heard rounds grow the attempt and the backoff but never give up.
  for (unsigned round = 2; round < 6; ++round) {
    Time const now = link.next_wake();
    link.timer(now);
    LinkActions failed = link.resolve_failed(io_failure(), true, now);
    ClientEvent const* again = reported(failed, ClientEvent::Type::Reconnecting);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->attempt, round);
    // However many rounds have failed, the delay stays within the policy's 100ms and 1000ms.
    EXPECT_GE(again->delay, 100ms);
    EXPECT_LE(again->delay, 1000ms);
  }
  link.timer(link.next_wake());
  // One unanswered round is still below the limit of 2, so the link goes on waiting and can
  // connect. That success must then clear both counts.
  link.resolve_failed(io_failure(), false, t0);
  link.timer(link.next_wake());
  link.resolved();
  link.opened("127.0.0.1:6379");
  link.set_up(t0 + 1min);
  EXPECT_EQ(link.rounds().rounds(), 0u);
  EXPECT_EQ(link.rounds().unheard(), 0u);
}

TEST(LinkMachine, NoReconnectionAllowedGivesUpAtTheLoss) {
  LinkMachine link(settings(0));
  serve(link);
  LinkActions lost = link.lost(io_failure(), t0);
  // With no attempts allowed there is no Reconnecting and no wait. The loss is told first, then
  // the give-up, which stands at index 1 and carries the loss's own error.
  EXPECT_EQ(shape(lost), "dGX");
  EXPECT_EQ(std::get<link_action::GiveUp>(lost[1]).why.details, "refused");
}

TEST(LinkMachine, ARoleThatTellsNoReconnectingOnlyWaits) {
  LinkSettings quiet = settings();
  quiet.tell_reconnecting = false;
  quiet.role = ConnectionRole::Sentinel;
  LinkMachine link(quiet);
  serve(link);
  LinkActions lost = link.lost(io_failure(), t0);
  // The same loss with the default settings gives "drW"; only the Reconnecting report is missing,
  // and the link still tries again.
  EXPECT_EQ(shape(lost), "dW");
  EXPECT_EQ(reported(lost, ClientEvent::Type::Disconnect)->role, ConnectionRole::Sentinel);
}

TEST(LinkMachine, AQuietConnectionIsPingedAndDroppedWhenNothingComes) {
  LinkMachine link(settings(3, 100ms));
  link.start();
  link.resolved();
  link.opened("127.0.0.1:6379");
  // With a health check the served link also asks for a wait, which ends when the first PING is
  // due.
  EXPECT_EQ(shape(link.set_up(t0)), "cVW");
  EXPECT_EQ(link.next_wake(), t0 + 100ms);
  EXPECT_EQ(shape(link.timer(t0 + 99ms)), "W");
  // The ping starts a second wait of its own, up to t0 + 200ms; only when that ends without a
  // frame is the connection dropped.
  EXPECT_EQ(shape(link.timer(t0 + 100ms)), "PW");
  EXPECT_EQ(link.next_wake(), t0 + 200ms);
  LinkActions dropped = link.timer(t0 + 200ms);
  ASSERT_EQ(shape(dropped), "D");
  EXPECT_EQ(std::get<link_action::Drop>(dropped[0]).why.kind, ErrorKind::Timeout);
  // After the drop no timer is pending. The machine now waits for the loss to be reported to it.
  EXPECT_EQ(link.next_wake(), Time::max());
  EXPECT_TRUE(link.timer(t0 + 1s).empty());  // one drop, however late
  // The loss that follows is told with the drop's reason.
  LinkActions lost = link.lost(Error{ErrorKind::Canceled, "Connection closed."}, t0 + 201ms);
  EXPECT_EQ(reported(lost, ClientEvent::Type::Disconnect)->error->kind, ErrorKind::Timeout);
}

TEST(LinkMachine, FramesAndAPausedListenerKeepAConnectionAlive) {
  LinkMachine link(settings(3, 100ms));
  serve(link);
  link.frames_read(t0 + 50ms, false);
  EXPECT_EQ(shape(link.timer(t0 + 100ms)), "W");  // quiet counts from the last frame
  EXPECT_EQ(shape(link.timer(t0 + 150ms)), "PW");
  link.frames_read(t0 + 160ms, false);  // the PONG, or any frame
  // The frame at 160ms answers the ping, so the timer at 250ms finds the link merely quiet for
  // 90ms, and the next ping is due at 260ms.
  EXPECT_EQ(shape(link.timer(t0 + 250ms)), "W");
  EXPECT_EQ(link.next_wake(), t0 + 260ms);

  // Paused by a slow listener: silent only once it reads again.
  link.frames_read(t0 + 200ms, true);
  // The second argument marks reading as paused, and that takes the timer away altogether.
  EXPECT_EQ(link.next_wake(), Time::max());
  EXPECT_TRUE(link.timer(t0 + 10s).empty());
  link.resumed(t0 + 10s);
  // The quiet time starts over at the resume; counted from the last frame before the pause, the
  // ping would be long overdue.
  EXPECT_EQ(link.next_wake(), t0 + 10s + 100ms);

  // Paused after a PING: no drop while paused.
  link.timer(t0 + 10s + 100ms);
  link.frames_read(t0 + 10s + 150ms, true);
  EXPECT_TRUE(link.timer(t0 + 20s).empty());
  EXPECT_EQ(link.state(), State::Serving);
}

TEST(LinkMachine, CloseEndsEveryStateOnceAndStartBeginsAfresh) {
  // Brings a new link to each state in turn: idle, resolving, opening, setting up, serving,
  // waiting, and already closed.
  std::function<void(LinkMachine&)> const to[] = {
      [](LinkMachine&) {},
      [](LinkMachine& l) { l.start(); },
      [](LinkMachine& l) { l.start(), l.resolved(); },
      [](LinkMachine& l) { l.start(), l.resolved(), l.opened("127.0.0.1:6379"); },
      [](LinkMachine& l) { serve(l); },
      [](LinkMachine& l) { serve(l), l.lost(io_failure(), t0); },
      [](LinkMachine& l) { serve(l), l.close(); },
  };
  for (std::size_t i = 0; i < std::size(to); ++i) {
    LinkMachine link(settings(3, 100ms));
    to[i](link);
    // Read before the second close, since a link that is already done must answer with nothing,
    // while the others give exactly one "X".
    bool const was_done = link.state() == State::Done;
    EXPECT_EQ(shape(link.close()), was_done ? "" : "X") << i;
    EXPECT_EQ(link.state(), State::Done) << i;
    EXPECT_EQ(link.next_wake(), Time::max()) << i;
    // Whatever was in flight comes back to nothing.
    EXPECT_TRUE(link.lost(io_failure(), t0).empty()) << i;
    EXPECT_TRUE(link.opened("127.0.0.1:6379").empty()) << i;
    EXPECT_TRUE(link.timer(t0 + 1h).empty()) << i;
    EXPECT_TRUE(link.close().empty()) << i;
    EXPECT_EQ(shape(link.start()), "R") << i;
    // A restarted link must forget that it once served, or the first failed round of its new life
    // would be told as Reconnecting.
    EXPECT_FALSE(link.served()) << i;
  }
}

}  // namespace
}  // namespace kesta::redis
