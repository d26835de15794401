// The blocking connections' decisions fed as events: leasing, the line of
// calls waiting for a connection, idle expiry, failures and stopping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redis/blocking/leases.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Kind = BlockingLeases::Action::Kind;
using Time = BlockingLeases::Time;

Node node(std::uint16_t port) { return {std::make_shared<const std::string>("127.0.0.1"), port}; }


// Runs the events of a case and keeps a one-line record of every action.
class Harness {
 public:
  explicit Harness(unsigned per_node = 2) : leases_(per_node, 30s) {}

  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& action : leases_.actions()) {
      switch (action.kind) {
        case Kind::Open:
          out.push_back("open " + std::to_string(action.id) + " " + node_address(action.node));
          break;
        case Kind::Send:
          out.push_back("send " + std::to_string(action.id) + " " + name_of(action.request));
          break;
        case Kind::Close:
          out.push_back("close " + std::to_string(action.id));
          break;
        case Kind::Fail:
          out.push_back("fail " + name_of(action.request) + ": " + action.error.message());
          break;
      }
    }
    leases_.actions().clear();
    return out;
  }

  RequestPtr call(std::string const& name) {
    auto request = std::make_shared<Request>();
    request->commands = name;
    request->done = [](Result<std::vector<Value>>) {};
    return request;
  }

  BlockingLeases& leases() { return leases_; }
  Time t(std::chrono::milliseconds at) const { return start_ + at; }

 private:
  static std::string name_of(RequestPtr const& request) {
    return request ? request->commands : "(none)";
  }
  BlockingLeases leases_;
  Time start_ = Time() + 1h;
};

using Lines = std::vector<std::string>;

TEST(BlockingLeases, OpensOnDemandUpToTheLimitThenCallsWaitInLine) {
  Harness h(2);
  auto& l = h.leases();
  l.submit(node(7001), h.call("a"), h.t(0ms));
  l.submit(node(7001), h.call("b"), h.t(0ms));
  l.submit(node(7001), h.call("c"), h.t(0ms));
  l.submit(node(7002), h.call("d"), h.t(0ms));  // another node has its own limit
  EXPECT_EQ(h.take(), (Lines{"open 1 127.0.0.1:7001", "open 2 127.0.0.1:7001",
                             "open 3 127.0.0.1:7002"}));
  l.opened(2, h.t(1ms));
  l.opened(1, h.t(1ms));
  EXPECT_EQ(h.take(), (Lines{"send 2 b", "send 1 a"}));
  l.answered(1, h.t(5ms));  // the one in line takes the freed connection
  EXPECT_EQ(h.take(), (Lines{"send 1 c"}));
  l.answered(2, h.t(6ms));
  l.submit(node(7001), h.call("e"), h.t(7ms));  // an idle one is reused, none opened
  EXPECT_EQ(h.take(), (Lines{"send 2 e"}));
  EXPECT_EQ(l.busy(), (std::vector<LeaseId>{1, 2}));
}

TEST(BlockingLeases, IdleConnectionsCloseAfterTheLimitAndTheLastUsedIsReusedFirst) {
  Harness h(3);
  auto& l = h.leases();
  for (char const* name : {"a", "b"}) l.submit(node(7001), h.call(name), h.t(0ms));
  l.opened(1, h.t(0ms));
  l.opened(2, h.t(0ms));
  h.take();
  l.answered(1, h.t(1000ms));
  l.answered(2, h.t(2000ms));
  EXPECT_EQ(l.next_wake(), h.t(31000ms));
  l.timer(h.t(30999ms));
  EXPECT_TRUE(h.take().empty());
  l.timer(h.t(31000ms));
  EXPECT_EQ(h.take(), (Lines{"close 1"}));  // an idle close owes nothing
  l.submit(node(7001), h.call("c"), h.t(31500ms));
  EXPECT_EQ(h.take(), (Lines{"send 2 c"}));
  EXPECT_EQ(l.next_wake(), Time::max());
  l.answered(2, h.t(40000ms));
  l.timer(h.t(70000ms));
  EXPECT_EQ(h.take(), (Lines{"close 2"}));
  EXPECT_EQ(l.open_count(), 0u);
}

TEST(BlockingLeases, FailedOpensAndLostConnectionsMakeRoomForTheLine) {
  Harness h(1);
  auto& l = h.leases();
  l.submit(node(7001), h.call("a"), h.t(0ms));
  l.submit(node(7001), h.call("b"), h.t(0ms));
  l.submit(node(7001), h.call("c"), h.t(0ms));
  EXPECT_EQ(h.take(), (Lines{"open 1 127.0.0.1:7001"}));
  // The call it opened for fails; the next in line gets its own attempt.
  l.open_failed(1, Error{ErrorKind::Io, "refused"}, h.t(1ms));
  EXPECT_EQ(h.take(), (Lines{"fail a: IO Error: refused", "open 2 127.0.0.1:7001"}));
  l.opened(2, h.t(2ms));
  EXPECT_EQ(h.take(), (Lines{"send 2 b"}));
  // A lost connection's call is the driver's to settle; the line moves on.
  l.lost(2, h.t(3ms));
  EXPECT_EQ(h.take(), (Lines{"open 3 127.0.0.1:7001"}));
  l.lost(2, h.t(4ms));  // twice, or for one closed as idle: nothing
  EXPECT_TRUE(h.take().empty());
}

TEST(BlockingLeases, StoppingFailsTheLineClosesIdleAndLetsBusyFinish) {
  Harness h(1);
  auto& l = h.leases();
  l.submit(node(7001), h.call("a"), h.t(0ms));
  l.submit(node(7001), h.call("b"), h.t(0ms));
  l.submit(node(7002), h.call("c"), h.t(0ms));
  l.submit(node(7003), h.call("d"), h.t(0ms));
  l.submit(node(7004), h.call("x"), h.t(0ms));
  l.opened(1, h.t(0ms));
  l.opened(3, h.t(0ms));
  l.answered(3, h.t(1ms));
  h.take();
  Error const gone{ErrorKind::Unknown, "gone"};
  l.stop(gone);
  EXPECT_EQ(h.take(), (Lines{"fail b: Unknown Error: gone", "close 3"}));
  // Still opening at the stop: closed once open, its call failed as stopped.
  l.opened(2, h.t(2ms));
  EXPECT_EQ(h.take(), (Lines{"fail c: Unknown Error: gone", "close 2"}));
  l.open_failed(4, Error{ErrorKind::Canceled, "Connection closed."}, h.t(2ms));
  EXPECT_EQ(h.take(), (Lines{"fail x: Unknown Error: gone"}));

  EXPECT_EQ(l.open_count(), 1u);
  l.answered(1, h.t(3ms));
  EXPECT_EQ(h.take(), (Lines{"close 1"}));
  l.submit(node(7001), h.call("e"), h.t(4ms));
  EXPECT_EQ(h.take(), (Lines{"fail e: Unknown Error: gone"}));
  EXPECT_EQ(l.open_count(), 0u);
}

TEST(BlockingLeases, ACallSettledWhileWaitingIsSkipped) {
  Harness h(1);
  auto& l = h.leases();
  l.submit(node(7001), h.call("a"), h.t(0ms));
  RequestPtr late = h.call("b");
  l.submit(node(7001), late, h.t(0ms));
  l.submit(node(7001), h.call("c"), h.t(0ms));
  l.opened(1, h.t(0ms));
  h.take();
  late->finish(Error{ErrorKind::Timeout, "t"});
  l.answered(1, h.t(1ms));
  EXPECT_EQ(h.take(), (Lines{"send 1 c"}));
}

}  // namespace
}  // namespace kesta::redis
