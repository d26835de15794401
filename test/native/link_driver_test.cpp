// The link driver against loopback listeners of this test: a peer that
// accepts and never answers is dropped by the health check and the link
// reconnects; a target that cannot be reached gives up by the rounds rule;
// a close stops everything without a word.
#include "redis/io/link_driver.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "test/native/live_env.hpp"
#include "test/native/silent_listener.hpp"

namespace kesta::test {
namespace {

using namespace std::chrono_literals;
using redis::ClientEvent;

// Collects what the driver tells on the pool's side while the test waits on its own thread; the
// mutex guards the list between the two.
class Events final : public redis::ClientObserver {
 public:
  void notify(ClientEvent event) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits, within the hang bound, until `done` holds of the events.
  bool until(std::function<bool(std::vector<ClientEvent> const&)> const& done) {
    // The condition is tested before the first wait, so events that came earlier count too, and
    // the result is false when the time runs out. `done` runs with the mutex held, so it must not
    // call taken() or until(), which would lock it again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return done(events_); });
  }
  // Returns a copy, so a test can walk through it while further events may still arrive.
  std::vector<ClientEvent> taken() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClientEvent> events_;
};

std::size_t count(std::vector<ClientEvent> const& events, ClientEvent::Type type) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](auto const& e) { return e.type == type; }));
}

// A role with nothing to set up; `reachable` false fails every where().
class PlainRole final : public std::enable_shared_from_this<PlainRole>, public redis::LinkRole {
 public:
  // The link receives *this as its role while the constructor is still running. It is the last
  // member, so the fields its callbacks use are already built by then.
  PlainRole(redis::Strand strand, redis::LinkSettings const& settings, redis::Node node,
            redis::ClientObserverPtr observer, bool reachable)
      : strand_(strand),
        node_(std::move(node)),
        reachable_(reachable),
        link(strand, settings, *this, 1000ms, std::move(observer)) {}

  asio::awaitable<redis::Result<Target>> where() override {
    // Counted before the reachability check, so failed rounds are included; the give-up test
    // relies on that.
    ++asked;
    if (!reachable_) co_return redis::Error{redis::ErrorKind::Io, "unreachable"};
    co_return Target{node_, nullptr};
  }
  std::shared_ptr<redis::Connection> make(redis::Node const& node) override {
    // Uses a default handshake, since the listener never answers and a setup that needed a reply
    // could not finish.
    return std::make_shared<redis::Connection>(strand_, node, redis::Handshake{});
  }
  asio::awaitable<redis::Status> set_up(std::shared_ptr<redis::Connection> const&) override {
    ++setups;
    // As a subscriber whose last name went while it was set up.
    if (close_in_setup) link.close();
    // Reports success even after closing the link just above, so the driver has to notice the
    // close itself and not go on to serve the connection.
    co_return redis::Done{};
  }
  void left() override { ++lefts; }
  bool on_frames(redis::Connection&, std::vector<redis::Value>&) override { return true; }
  void gave_up(redis::Error why) override {
    // The test waits for this on another thread, so the error is stored under the mutex before the
    // wake-up.
    std::lock_guard lock(mutex);
    given_up = std::move(why);
    ended.notify_all();
  }
  // shared_from_this() needs an owning shared_ptr, so a role must be created with make_shared and
  // not on the stack.
  std::shared_ptr<void> keep_alive() override { return shared_from_this(); }

  redis::Strand strand_;
  redis::Node node_;
  bool reachable_;
  // These counters are raised by driver callbacks and read directly from the test thread, hence
  // atomic.
  std::atomic<int> asked{0};
  std::atomic<int> setups{0};
  std::atomic<int> lefts{0};
  // A plain bool is enough because it is set before start() is posted to the strand.
  bool close_in_setup = false;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<redis::Error> given_up;
  // Keep this last: it is then destroyed first, before the fields its callbacks touch.
  redis::LinkDriver link;
};

// One value serves as both limits: with 30ms, a silent peer is pinged after 30ms and dropped about
// 30ms later. Zero turns the health check off. The reconnect delays are a few milliseconds, so
// several rounds fit in a short test.
redis::LinkSettings fast(unsigned max_attempts, std::chrono::milliseconds quiet) {
  redis::LinkSettings settings;
  settings.role = redis::ConnectionRole::Subscriber;
  settings.policy = redis::ReconnectPolicy{max_attempts, 5ms, 0ms, 20ms};
  settings.quiet_limit = quiet;
  settings.ping_limit = quiet;
  settings.seed = 3;
  return settings;
}

// Runs the work on the strand and blocks until it has finished, which is why capturing by
// reference is sound here. Called from the strand itself it would wait forever, as the posted work
// could not begin.
void on_strand(redis::Strand const& strand, std::function<void()> work) {
  std::promise<void> done;
  asio::post(strand, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(LinkDriver, ASilentPeerIsPingedDroppedAndConnectedAgain) {
  SilentListener listener;
  Pool pool;
  auto events = std::make_shared<Events>();
  redis::Strand strand = asio::make_strand(pool.executor());
  auto role = std::make_shared<PlainRole>(strand, fast(redis::ReconnectPolicy::kUnlimited, 30ms),
                                          listener.node(), events, true);
  on_strand(strand, [&] { role->link.start(); });
  // A second Connect can only come after the first connection was dropped, so this waits for the
  // whole cycle.
  ASSERT_TRUE(
      events->until([](auto const& e) { return count(e, ClientEvent::Type::Connect) >= 2; }));
  on_strand(strand, [&] { role->link.close(); });
  std::vector<ClientEvent> const seen = events->taken();
  // Connect, Disconnect, Reconnecting and Connect make four. A slow test thread may see more
  // cycles before its close, so the number is a lower bound.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, ClientEvent::Type::Connect);
  EXPECT_EQ(seen[1].type, ClientEvent::Type::Disconnect);
  ASSERT_TRUE(seen[1].error.has_value());
  // The reason must be the health check's timeout, not the closing of the socket that follows from
  // it.
  EXPECT_EQ(seen[1].error->kind, redis::ErrorKind::Timeout);
  EXPECT_EQ(seen[2].type, ClientEvent::Type::Reconnecting);
  EXPECT_EQ(seen[2].attempt, 1u);
  EXPECT_EQ(seen[3].type, ClientEvent::Type::Connect);
  for (ClientEvent const& e : seen) EXPECT_EQ(e.role, redis::ConnectionRole::Subscriber);
  EXPECT_GE(role->setups.load(), 2);
  // Closed: nothing more is told, however long the health check had to go.
  std::size_t const told = events->taken().size();
  // Longer than the 30ms quiet limit, so a health timer that survived the close would have had
  // time to fire.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events->taken().size(), told);
}

TEST(LinkDriver, AnUnreachableTargetGivesUpAfterItsRoundsWithoutAWord) {
  Pool pool;
  auto events = std::make_shared<Events>();
  redis::Strand strand = asio::make_strand(pool.executor());
  // The node can stay empty because where() fails before any address is used.
  auto role = std::make_shared<PlainRole>(strand, fast(3, 0ms), redis::Node{}, events, false);
  on_strand(strand, [&] { role->link.start(); });
  std::unique_lock lock(role->mutex);
  // The role may have given up before the lock was taken; the predicate sees that at once. The
  // lock stays held while given_up is read below.
  ASSERT_TRUE(role->ended.wait_for(lock, kHangBound, [&] { return role->given_up.has_value(); }));
  EXPECT_EQ(role->given_up->details, "unreachable");
  // With a limit of 3 the third failure ends it, and no fourth round is begun.
  EXPECT_EQ(role->asked.load(), 3);
  EXPECT_TRUE(events->taken().empty());  // never served: no Reconnecting either
}

TEST(LinkDriver, ARoleThatClosesTheLinkInItsSetupIsToldItLeft) {
  SilentListener listener;
  Pool pool;
  auto events = std::make_shared<Events>();
  redis::Strand strand = asio::make_strand(pool.executor());
  auto role = std::make_shared<PlainRole>(strand, fast(3, 0ms), listener.node(), events, true);
  role->close_in_setup = true;
  on_strand(strand, [&] { role->link.start(); });
  // Polls for at most a few seconds, because this path tells the observer nothing that could be
  // waited for. If it runs out, the check on lefts below fails.
  for (int i = 0; i < 3000 && role->lefts.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The link's state is read on the strand, where the driver changes it.
  on_strand(strand, [&] {
    EXPECT_EQ(role->lefts.load(), 1);
    EXPECT_FALSE(role->link.running());
    EXPECT_EQ(role->link.connection(), nullptr);
  });
  EXPECT_TRUE(events->taken().empty());  // closed: never told as connected
}

}  // namespace
}  // namespace kesta::test
