// Commands per second through one client handle, with 1, 16 and 256 GETs
// in flight, completions driving the next command on the pool's threads.
// Needs KESTA_REDIS_HOST and KESTA_REDIS_PORT (test/support/servers.js).
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.hpp"

namespace {

using namespace kesta;

constexpr int kCommandsPerIteration = 20000;
constexpr unsigned kThreads = 4;

// Owns the pool's threads and the connected client that the runs share. The constructor blocks
// until the connection is settled and the key is stored, so no setup falls inside a timed loop.
struct Fixture {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; without it the threads, started before
  // the client exists, could leave at once.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::shared_ptr<redis::Client> client;
  bool ready = false;

  Fixture() {
    char const* host = std::getenv("KESTA_REDIS_HOST");
    char const* port = std::getenv("KESTA_REDIS_PORT");
    for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([this] { io.run(); });
    // The client stays null here, which the destructor checks; the threads already run and are
    // still joined there.
    if (!host || !port) return;
    redis::Config config;
    config.server = redis::Centralized{
        {std::make_shared<const std::string>(host), static_cast<std::uint16_t>(std::stoul(port))}};
    client = redis::make_client(io.get_executor(), config);
    client->run();
    std::promise<bool> connected;
    client->wait_connected([&](redis::Status s) { connected.set_value(s.ok()); });
    ready = connected.get_future().get();
    if (!ready) return;
    std::promise<void> stored;
    redis::Command set("SET");
    set.key("kesta:bench:key").arg("value");
    client->execute(std::move(set), [&](redis::Result<redis::Value>) { stored.set_value(); });
    stored.get_future().wait();
  }
  // The quit callback needs the pool's threads, so it is awaited before the context is stopped.
  // Joining comes last, once run() can return.
  ~Fixture() {
    if (client) {
      std::promise<void> quitted;
      client->quit([&](redis::Status) { quitted.set_value(); });
      quitted.get_future().wait();
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Built on first use and shared by the runs at each depth; destroyed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Keeps `depth` GETs outstanding until `total` have been answered.
struct Window : std::enable_shared_from_this<Window> {
  redis::Client& client;
  int total;
  // Counts attempts, so it passes `total`: at depth 16 and a total of 20000 it ends at 20015, the
  // surplus attempts returning without sending.
  std::atomic<int> issued{0};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::condition_variable done;

  Window(redis::Client& c, int n) : client(c), total(n) {}

  void issue() {
    if (issued.fetch_add(1) >= total) return;
    redis::Command get("GET");
    get.key("kesta:bench:key");
    // The captured pointer keeps the window alive until this reply is handled, even if the
    // benchmark has already let go of it.
    client.execute(std::move(get), [self = shared_from_this()](redis::Result<redis::Value> r) {
      if (!r) ++self->failed;
      if (self->answered.fetch_add(1) + 1 == self->total) {
        // The waiter holds this mutex from testing the count until it sleeps, so taking it here
        // keeps the notification from falling between the two and being lost.
        std::lock_guard lock(self->mutex);
        self->done.notify_all();
        return;
      }
      self->issue();
    });
  }
};

void BM_GetInFlight(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("KESTA_REDIS_HOST / KESTA_REDIS_PORT not set or not reachable");
    return;
  }
  int const depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto window = std::make_shared<Window>(*f.client, kCommandsPerIteration);
    // Starts `depth` chains; each reply issues at most one new GET, so no more than `depth` are
    // outstanding.
    for (int i = 0; i < depth; ++i) window->issue();
    std::unique_lock lock(window->mutex);
    window->done.wait(lock, [&] { return window->answered.load() == window->total; });
    if (window->failed > 0) state.SkipWithError("a GET failed");
  }
  state.SetItemsProcessed(state.iterations() * kCommandsPerIteration);
}

// Wall time is the measure because the benchmark thread mostly sleeps while the pool's threads
// work.
BENCHMARK(BM_GetInFlight)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
