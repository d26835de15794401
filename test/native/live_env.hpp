// Shared by the live tests: where the test servers are (from the
// environment set by test/support/servers.js), a small thread pool, and a
// way to wait for a callback with a generous bound so a hang fails instead
// of stalling the run.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.hpp"

namespace kesta::test {

// An empty host, port 0 or an empty port list means "not configured", and the KESTA_NEED macros
// below turn that into a skipped test.
struct LiveEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::vector<std::uint16_t> cluster_ports;

  static LiveEnv const& get() {
    // Read once, on first use; initialization of a function-local static is thread-safe, and later
    // changes to the environment are not seen.
    static LiveEnv const env = read();
    return env;
  }

  redis::Node node(std::uint16_t p) const { return {std::make_shared<const std::string>(host), p}; }

  // The user and password are not put into the config; tests that want a login set them
  // themselves.
  redis::Config standalone() const {
    redis::Config config;
    config.server = redis::Centralized{node(port)};
    return config;
  }

  redis::Config cluster() const {
    redis::Clustered clustered;
    // The cluster nodes share one host and differ in port, and they keep the order of the list.
    for (auto p : cluster_ports) clustered.nodes.push_back(node(p));
    redis::Config config;
    config.server = clustered;
    return config;
  }

 private:
  static std::string variable(char const* name) {
    char const* value = std::getenv(name);
    // Unset and empty variables look the same to the callers; the null check is needed because a
    // std::string cannot be built from a null pointer.
    return value ? value : "";
  }
  static LiveEnv read() {
    LiveEnv env;
    env.host = variable("KESTA_REDIS_HOST");
    std::string port = variable("KESTA_REDIS_PORT");
    // std::stoul throws on empty text, so an unset port is skipped and stays 0.
    if (!port.empty()) env.port = static_cast<std::uint16_t>(std::stoul(port));
    env.user = variable("KESTA_REDIS_USER");
    env.password = variable("KESTA_REDIS_PASSWORD");
    std::stringstream ports(variable("KESTA_CLUSTER_PORTS"));
    for (std::string item; std::getline(ports, item, ',');) {
      // Empty items are passed over: "7001,,7002" gives the two ports 7001 and 7002, and an unset
      // variable gives none.
      if (!item.empty()) env.cluster_ports.push_back(static_cast<std::uint16_t>(std::stoul(item)));
    }
    return env;
  }
};

// This is a macro because GTEST_SKIP returns from the function it stands in. Use it directly in
// the test body, before anything that needs the server; inside a helper it would leave just the
// helper.
#define KESTA_NEED_STANDALONE()                                                                \
  do {                                                                                         \
    if (::kesta::test::LiveEnv::get().host.empty() || ::kesta::test::LiveEnv::get().port == 0) \
      GTEST_SKIP() << "KESTA_REDIS_HOST / KESTA_REDIS_PORT not set";                           \
  } while (0)

#define KESTA_NEED_CLUSTER()                                 \
  do {                                                       \
    if (::kesta::test::LiveEnv::get().host.empty() ||        \
        ::kesta::test::LiveEnv::get().cluster_ports.empty()) \
      GTEST_SKIP() << "KESTA_CLUSTER_PORTS not set";         \
  } while (0)

// An io_context run by several threads, so that races show.
class Pool {
 public:
  // The work guard keeps run() from returning while the pool is still idle; without it the threads
  // could end before a client posts its first work.
  explicit Pool(unsigned threads = 4) : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return without draining the queue, so handlers still waiting are dropped,
  // not run. The threads are joined before io_ is destroyed.
  ~Pool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Applies to a single wait, not to a whole test.
inline constexpr auto kHangBound = std::chrono::seconds(30);

// Calls `start` with a completion and waits for it.
template <class T, class Start>
T wait_for(Start&& start) {
  // Shared with the completion, because set_value may still be finishing on a pool thread when
  // this function has its result and returns. As this copy also keeps the promise alive, a
  // completion dropped without being called shows up as a wait that runs out, not as a broken
  // promise.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The completion must be called at most once, since a second set_value throws.
  start(
      redis::UniqueFunction<void(T)>([promise](T value) { promise->set_value(std::move(value)); }));
  if (future.wait_for(kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within the bound";
    std::abort();  // the pending completion would outlive the test
  }
  return future.get();
}

// Starts the client and blocks until the first outcome, good or bad. A test that has to act while
// connecting calls run() itself.
inline redis::Status connect(redis::Client& client) {
  client.run();
  return wait_for<redis::Status>(
      [&](redis::StatusHandler done) { client.wait_connected(std::move(done)); });
}

// The command is moved out inside the lambda, which is fine because wait_for calls it exactly
// once, before returning.
inline redis::Result<redis::Value> run(redis::Client& client, redis::Command command) {
  return wait_for<redis::Result<redis::Value>>(
      [&](redis::ReplyHandler done) { client.execute(std::move(command), std::move(done)); });
}

inline redis::Result<std::vector<redis::Value>> run_batch(redis::Client& client,
                                                          std::vector<redis::Command> commands) {
  return wait_for<redis::Result<std::vector<redis::Value>>>([&](redis::BatchHandler done) {
    client.execute_batch(std::move(commands), std::move(done));
  });
}

inline redis::Status quit(redis::Client& client) {
  return wait_for<redis::Status>([&](redis::StatusHandler done) { client.quit(std::move(done)); });
}

// Arguments are added in the order given and must convert to std::string_view, so numbers go
// through std::to_string first. Pass binary data as std::string: a char pointer ends at its first
// null byte.
template <class... Args>
redis::Command command(std::string_view name, Args const&... args) {
  redis::Command c(name);
  (c.arg(std::string_view(args)), ...);
  return c;
}

inline std::string message_of(redis::Error const& error) { return error.message(); }

// A unique key prefix per test, so parallel runs do not collide.
inline std::string unique_prefix() {
  // Null outside a running test, so call this from a test body. The clock count sets repeated runs
  // of one test apart, and the trailing colon lets callers append a name, as in prefix + "list".
  auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("kesta:") + info->test_suite_name() + ":" + info->name() + ":" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":";
}

}  // namespace kesta::test
