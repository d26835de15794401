// The router's decisions behind sentinels, fed as events: a write refused
// with READONLY waits, unwritten, for the next node; calls wait for a node up
// to their bound; a replica-role client passes READONLY on.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/cluster/router_core.hpp"
#include "redis/command.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;

// Plays the connection side for the core by hand: it records what the core wants sent, counts
// connects and closes, and reports events back only when a test calls for them. Time is the `now`
// field, so nothing happens between two calls.
struct Driver {
  explicit Driver(SentinelRole role = SentinelRole::Master) : config(make(role)), core(config, 3) {
    core.start(now);
    perform();
  }
  static Config make(SentinelRole role) {
    Config config;
    Sentinel deployment;
    deployment.nodes = {Node{std::make_shared<std::string const>("127.0.0.1"), 26379}};
    deployment.master_name = "main";
    deployment.role = role;
    config.server = deployment;
    return config;
  }
  // Carries out queued actions until none are left. The explicit clear matters because a
  // moved-from vector has no guaranteed contents, and the loop condition reads it again.
  void perform() {
    while (!core.actions().empty()) {
      std::vector<RouterCore::Action> batch = std::move(core.actions());
      core.actions().clear();
      for (auto& action : batch) {
        if (auto* send = std::get_if<action::Send>(&action)) {
          ++send->request->attempts;
          sent.push_back(send->request);
        }
        if (std::holds_alternative<action::Connect>(action)) ++connects;
        if (std::holds_alternative<action::Close>(action)) ++closes;
      }
    }
  }
  // The outcome is shared with the callback, which may run long after this returns. An empty
  // optional means the call is still pending, so tests check `has_value()` before `**outcome`
  // reads the result's success.
  std::shared_ptr<std::optional<Result<Value>>> submit(std::string_view name) {
    auto outcome = std::make_shared<std::optional<Result<Value>>>();
    auto request = std::make_shared<Request>();
    Command(name).arg("k").encode_to(request->commands);
    request->read_only = is_read_only_command(name);
    request->single = [outcome](Result<Value> r) { *outcome = std::move(r); };
    core.submit(request, now);
    perform();
    return outcome;
  }
  // Needs at least one entry in `sent`. The request is removed before the core sees the reply,
  // since `perform()` may append the same request again when it is resent.
  void answer_oldest(Value reply) {
    RequestPtr request = sent.front();
    sent.erase(sent.begin());
    request->replies = {std::move(reply)};
    core.answered(0, request, now);
    perform();
  }
  // Moves the clock in one jump with a single timer call, so deadlines passed on the way are all
  // seen at the final time.
  void advance(std::chrono::milliseconds by) {
    now += by;
    core.timer(now);
    perform();
  }

  Config config;
  RouterCore core;
  RouterCore::Time now = RouterCore::Time{} + 1000h;
  std::vector<RequestPtr> sent;
  int connects = 0;
  int closes = 0;
};

TEST(CoreRouterSentinel, AWriteRefusedAsReadonlyWaitsForTheNextMaster) {
  Driver d;
  ASSERT_EQ(d.connects, 1);
  d.core.opened(0, d.now);
  d.perform();
  auto write = d.submit("SET");
  auto read = d.submit("GET");
  ASSERT_EQ(d.sent.size(), 2u);
  d.answer_oldest(Value::error("READONLY You can't write against a read only replica."));
  EXPECT_FALSE(write->has_value());
  EXPECT_EQ(d.closes, 0);  // the read in flight is answered first
  auto later = d.submit("GET");
  EXPECT_EQ(d.sent.size(), 1u);  // nothing more goes to the demoted node
  d.answer_oldest(Value::bulk("v"));
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(**read);
  EXPECT_EQ(d.closes, 1);
  // Nothing is handed back as unanswered: the read was answered, and the refused write is already
  // held by the core.
  d.core.lost(0, Error{ErrorKind::Io, "closed"}, {}, d.now);
  d.perform();
  d.advance(200ms);
  EXPECT_EQ(d.connects, 2);
  d.core.opened(0, d.now);
  d.perform();
  ASSERT_EQ(d.sent.size(), 2u);  // the write, then the read that waited
  d.answer_oldest(Value::simple("OK"));
  d.answer_oldest(Value::bulk("v"));
  ASSERT_TRUE(write->has_value());
  EXPECT_TRUE(**write);
  ASSERT_TRUE(later->has_value());
  EXPECT_TRUE(**later);
}

TEST(CoreRouterSentinel, CallsWaitForANodeUpToTenSeconds) {
  Driver d;
  auto waiting = d.submit("GET");
  d.advance(9s);
  EXPECT_FALSE(waiting->has_value());
  // 9 s + 2 s puts the call 11 s after its submission, past the 10 s bound, with the node never
  // opened.
  d.advance(2s);
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ((*waiting)->error().message(),
            "Sentinel Error: No master served the call within 10 s.");
}

TEST(CoreRouterSentinel, AReplicaRoleClientPassesReadonlyOn) {
  Driver d(SentinelRole::Replica);
  d.core.opened(0, d.now);
  d.perform();
  auto write = d.submit("SET");
  // The same refusal as in the first test, but here it completes the call at once and the
  // connection stays open.
  d.answer_oldest(Value::error("READONLY You can't write against a read only replica."));
  ASSERT_TRUE(write->has_value());
  EXPECT_NE((*write)->error().message().find("READONLY"), std::string::npos);
  EXPECT_EQ(d.closes, 0);
}

// A master SIGKILLed: the sentinels answer, and name the dead master until
// they switch. Those rounds do not use up the default policy; calls wait up
// to ten seconds for the next master. Rounds in which no sentinel answered
// count as configured.
TEST(CoreRouterSentinel, RoundsTheSentinelsAnsweredDoNotUseUpTheDefaultPolicy) {
  Driver d;
  d.core.opened(0, d.now);
  d.core.lost(0, Error{ErrorKind::Io, "Connection reset"}, {}, d.now);
  d.perform();
  auto read = d.submit("GET");
  Error const refused{ErrorKind::Io, "Connection refused"};
  // Two seconds of rounds, each failed at the named node.
  for (int round = 0; round < 40; ++round) {
    d.advance(50ms);
    d.core.open_failed(0, refused, d.now, true);
    d.perform();
  }
  EXPECT_FALSE(d.core.stopped());
  EXPECT_FALSE(read->has_value());
  d.core.opened(0, d.now);
  d.perform();
  ASSERT_FALSE(d.sent.empty());
  d.answer_oldest(Value::bulk("v"));
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(read->value());
  // Nobody answers: six rounds and it stops.
  d.core.lost(0, Error{ErrorKind::Io, "Connection reset"}, {}, d.now);
  d.perform();
  for (int round = 0; round < 6; ++round) {
    EXPECT_FALSE(d.core.stopped()) << round;
    d.advance(50ms);
    d.core.open_failed(0, refused, d.now, false);
    d.perform();
  }
  EXPECT_TRUE(d.core.stopped());
}

}  // namespace
}  // namespace kesta::redis
