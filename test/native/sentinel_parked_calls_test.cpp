// Blocking calls waiting for a master behind sentinels, fed as events: when
// one goes out at once, when a parked one goes, expires or is dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/sentinel/parked_calls.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Time = ParkedCalls::Time;

// Drives ParkedCalls with made-up times instead of a clock, so what is due at each instant is
// exact. Requests enter through park with the node they were lost from, if any, and a time limit.
// They leave through due, as sent or expired, or all together through take_all.
RequestPtr open_call() {
  auto request = std::make_shared<Request>();
  request->done = [](Result<std::vector<Value>>) {};
  return request;
}

TEST(ParkedCalls, WhichCallsGoOutAtOnce) {
  struct Case {
    std::optional<std::string> serving;
    std::optional<std::string> lost_from;
    bool goes;
  };
  std::vector<Case> const cases = {
      {std::nullopt, std::nullopt, false},  // no master yet
      {std::nullopt, "a:1", false},
      {"a:1", std::nullopt, true},  // a new call, a master serves
      {"a:1", "a:1", false},        // lost from the node that still serves
      {"b:2", "a:1", true},         // a master elsewhere already
  };
  for (Case const& c : cases)
    EXPECT_EQ(ParkedCalls::goes_now(c.serving, c.lost_from), c.goes)
        << c.serving.value_or("-") << " " << c.lost_from.value_or("-");
}

TEST(ParkedCalls, NewCallsGoAtTheFirstMasterLostOnesAfterTheGraceAllExpireAtTheLimit) {
  ParkedCalls parked;
  Time const t0{};
  RequestPtr fresh = open_call();
  RequestPtr lost = open_call();
  RequestPtr late = open_call();
  // All three are parked at t0, so they differ only in the node they were lost from and in their
  // limit.
  parked.park(fresh, std::nullopt, t0, 10s);
  parked.park(lost, "a:1", t0, 10s);
  parked.park(late, "a:1", t0, 2s);

  auto due = parked.due(t0 + 100ms, false);
  EXPECT_TRUE(due.send.empty());
  EXPECT_TRUE(due.expired.empty());

  // With a master serving, only the call without a lost-from node goes; both calls lost from a:1
  // stay parked.
  due = parked.due(t0 + 200ms, true);
  ASSERT_EQ(due.send.size(), 1u);
  EXPECT_EQ(due.send[0], fresh);

  // Also shows that due hands a call out once: the fresh one does not come back.
  due = parked.due(t0 + 900ms, true);
  EXPECT_TRUE(due.send.empty());

  // The limit is inclusive: 2 s after t0 the 2 s call has expired, even with no master, while the
  // 10 s one waits on.
  due = parked.due(t0 + 2s, false);
  ASSERT_EQ(due.expired.size(), 1u);
  EXPECT_EQ(due.expired[0], late);

  due = parked.due(t0 + 3s, true);
  ASSERT_EQ(due.send.size(), 1u);
  EXPECT_EQ(due.send[0], lost);
  EXPECT_TRUE(parked.empty());
}

TEST(ParkedCalls, TakeAllDropsCallsAnsweredMeanwhile) {
  ParkedCalls parked;
  RequestPtr kept = open_call();
  RequestPtr answered = open_call();
  parked.park(kept, "a:1", Time{}, 10s);
  parked.park(answered, std::nullopt, Time{}, 10s);
  // Finished while still parked, so take_all must leave it out of its result yet still empty the
  // list.
  answered->finish(Error{ErrorKind::Io, "gone"});
  std::vector<RequestPtr> const all = parked.take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], kept);
  EXPECT_TRUE(parked.empty());
}

TEST(ParkedCalls, TheWaitIsTheCommandTimeoutOrTenSecondsAndItsErrorSaysWhich) {
  struct Case {
    bool master;
    std::chrono::milliseconds command_timeout, limit;
    char const* details;
  };
  // A zero command timeout falls back to 10 s; 250 ms is used as given, and the text changes its
  // unit to match.
  Case const cases[] = {
      {true, 0ms, 10s, "No master served the call within 10 s."},
      {false, 0ms, 10s, "No replica served the call within 10 s."},
      {true, 250ms, 250ms, "No master served the call within 250 ms."},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(ParkedCalls::limit(c.command_timeout), c.limit);
    Error const why = ParkedCalls::unserved(c.master, c.command_timeout);
    EXPECT_EQ(why.kind, ErrorKind::Sentinel);
    EXPECT_EQ(why.details, c.details);
  }
}

}  // namespace
}  // namespace kesta::redis
