// The floor under one awaited call: GETs one at a time, each handed from a
// calling thread to a client loop's thread and its reply handed back, as a
// call from JavaScript goes, without any JavaScript. Prints one JSON line per
// way of waiting: rate and CPU time per call (all threads).
//   round_trip_floor <host> <port> <key> <calls> [kernel|loop-polls|poll|inline ...]
// kernel: both threads sleep in epoll while they wait (an eventfd wakes the
//         caller, as the event loop is woken); loop-polls: the loop's thread
//         spins, the caller sleeps; poll: both spin;
// inline: no hand-off, each GET issued from the last one's completion on the
//         loop's thread (a client living on one thread).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis/client.hpp"

namespace {

using namespace kesta;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto const seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The calling thread's side of a hand-back: an eventfd it sleeps on in
// epoll_wait, or a flag it spins on.
class Waiter {
 public:
  explicit Waiter(bool poll) : poll_(poll) {
    if (poll_) return;
    event_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (event_ < 0 || epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &interest) != 0) {
      std::perror("eventfd/epoll");
      std::exit(1);
    }
  }
  ~Waiter() {
    if (event_ >= 0) close(event_);
    if (epoll_ >= 0) close(epoll_);
  }
  Waiter(Waiter const&) = delete;
  Waiter& operator=(Waiter const&) = delete;

  void signal() {
    if (poll_) {
      done_.store(true, std::memory_order_release);
      return;
    }
    std::uint64_t const one = 1;
    if (write(event_, &one, sizeof one) < 0) std::perror("eventfd write");
  }

  void wait() {
    if (poll_) {
      while (!done_.exchange(false, std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      return;
    }
    for (;;) {
      epoll_event ready{};
      if (epoll_wait(epoll_, &ready, 1, -1) != 1) continue;
      std::uint64_t count = 0;
      if (read(event_, &count, sizeof count) == sizeof count) return;
    }
  }

 private:
  bool poll_;
  int event_ = -1;
  int epoll_ = -1;
  std::atomic<bool> done_{false};
};

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::atomic<bool> polling{false};
  std::thread thread;

  Loop() {
    thread = std::thread([this] {
      while (!io.stopped()) {
        if (polling.load(std::memory_order_relaxed)) {
          io.poll();
        } else {
          io.run_one();
        }
      }
    });
  }
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

redis::Command get_command(std::string const& key) {
  redis::Command get("GET");
  get.key(key);
  return get;
}

struct Outcome {
  int calls = 0;
  int failed = 0;
};

Outcome hand_off(Loop& loop, redis::Client& client, std::string const& key, int calls, bool caller_polls,
                 bool loop_polls) {
  Waiter waiter(caller_polls);
  loop.polling.store(loop_polls);
  // The poller only notices the flag once its current wait ends.
  asio::post(loop.io, [] {});
  Outcome outcome;
  for (int i = 0; i < calls; ++i) {
    bool ok = false;
    asio::post(loop.io, [&] {
      client.execute(get_command(key), [&](redis::Result<redis::Value> r) {
        ok = static_cast<bool>(r);
        waiter.signal();
      });
    });
    waiter.wait();
    ++outcome.calls;
    if (!ok) ++outcome.failed;
  }
  loop.polling.store(false);
  return outcome;
}

struct Chain : std::enable_shared_from_this<Chain> {
  redis::Client& client;
  std::string key;
  int left;
  Outcome outcome;
  std::promise<void> done;
  Chain(redis::Client& c, std::string k, int n) : client(c), key(std::move(k)), left(n) {}
  void next() {
    if (left-- == 0) return done.set_value();
    client.execute(get_command(key), [self = shared_from_this()](redis::Result<redis::Value> r) {
      ++self->outcome.calls;
      if (!r) ++self->outcome.failed;
      self->next();
    });
  }
};

Outcome inline_calls(Loop& loop, redis::Client& client, std::string const& key, int calls) {
  auto chain = std::make_shared<Chain>(client, key, calls);
  auto finished = chain->done.get_future();
  asio::post(loop.io, [chain] { chain->next(); });
  finished.wait();
  return chain->outcome;
}

Outcome run_mode(std::string_view mode, Loop& loop, redis::Client& client, std::string const& key, int calls) {
  if (mode == "inline") return inline_calls(loop, client, key, calls);
  return hand_off(loop, client, key, calls, mode == "poll", mode == "poll" || mode == "loop-polls");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <host> <port> <key> <calls> [kernel|loop-polls|poll|inline ...]\n", argv[0]);
    return 2;
  }
  std::string const key = argv[3];
  int const calls = std::atoi(argv[4]);
  std::vector<std::string_view> modes(argv + 5, argv + argc);
  if (modes.empty()) modes = {"kernel", "loop-polls", "poll", "inline"};
  for (auto mode : modes) {
    if (mode != "kernel" && mode != "loop-polls" && mode != "poll" && mode != "inline") {
      std::fprintf(stderr, "unknown mode %.*s\n", static_cast<int>(mode.size()), mode.data());
      return 2;
    }
  }

  Loop loop;
  redis::Config config;
  config.server = redis::Centralized{
      {std::make_shared<const std::string>(argv[1]), static_cast<std::uint16_t>(std::stoul(argv[2]))}};
  auto client = redis::make_client(loop.io.get_executor(), config);
  client->run();
  std::promise<bool> connected;
  client->wait_connected([&](redis::Status s) { connected.set_value(s.ok()); });
  if (!connected.get_future().get()) {
    std::fprintf(stderr, "could not connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }

  int failures = 0;
  for (auto mode : modes) {
    run_mode(mode, loop, *client, key, calls / 10 + 1);  // warm-up
    double const cpu_before = cpu_seconds();
    auto const start = Clock::now();
    Outcome const outcome = run_mode(mode, loop, *client, key, calls);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const cpu = cpu_seconds() - cpu_before;
    failures += outcome.failed;
    std::printf("{\"mode\":\"%.*s\",\"ok\":%s,\"ops\":%d,\"seconds\":%.6f,\"rate\":%.1f,\"cpuMicrosPerOp\":%.3f}\n",
                static_cast<int>(mode.size()), mode.data(), outcome.failed == 0 ? "true" : "false",
                outcome.calls, seconds, outcome.calls / seconds, 1e6 * cpu / outcome.calls);
    std::fflush(stdout);
  }

  std::promise<void> quitted;
  client->quit([&](redis::Status) { quitted.set_value(); });
  quitted.get_future().wait();
  return failures == 0 ? 0 : 1;
}
