#include "binding/bridge/worker_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#if defined(__linux__)
#include <sched.h>
#endif
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "binding/bridge/guarded_run.hpp"
#include "binding/errors/fault.hpp"
#include "redis/batch_inbox.hpp"
#include "redis/text/number.hpp"

namespace kesta::binding {

namespace {

constexpr char const* kWorkerCountVariable = "KESTA_WORKER_THREADS";

unsigned worker_count() {
  char const* const text = std::getenv(kWorkerCountVariable);
  if (text == nullptr) return available_processors();
  std::string_view const digits(text);
  // Digits only, no sign, and few enough to be a thread count.
  bool const unsigned_digits =
      !digits.empty() && digits.size() <= 6 && digits[0] != '+' && digits[0] != '-';
  auto const count = unsigned_digits ? redis::text::parse_int64(digits) : std::nullopt;
  if (!count || *count == 0) fault("KESTA_WORKER_THREADS must hold a positive decimal integer");
  return static_cast<unsigned>(*count);
}

// One event loop per thread: a client's connection, its strand, its
// completions and the tasks of its calls all run on the loop it was given,
// so a call wakes one thread instead of hopping between many.
// Started jobs per loop before the rest wait their turn: enough to keep
// every connection's pipeline full, and a burst of many thousands of calls
// then waits as small records instead of running coroutines.
constexpr std::size_t kStartedPerLoop = 2048;
// Started jobs that never finish (reads blocking without limit) must not
// hold back the others: when none finished for this long, more may start.
constexpr std::chrono::milliseconds kStalledAfter{20};

// What a loop waits for after a burst of work: a reply to what it wrote,
// or the next call after what it delivered.
enum Next : int { reply = 0, call = 1 };
// The longest a loop stays awake waiting for each, and the shortest spin
// worth making.
constexpr std::chrono::microseconds kSpinAtMost[2] = {std::chrono::microseconds{50},
                                                      std::chrono::microseconds{50}};
constexpr std::chrono::microseconds kSpinAtLeast{4};
constexpr std::size_t kSpinWithCallsAtMost = 4;

inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Worker;
// The worker whose loop this thread runs, if any.
thread_local Worker* current_worker = nullptr;

// The seat of a job that blocks: it delivers through the loop like any
// other, and its end frees nothing, because it took nothing.
struct UncountedSeat final : LoopSeat {
  explicit UncountedSeat(Worker& worker) : worker(worker) {}
  void job_finished() noexcept override {}
  void deliver(DeliveryChannel& channel, std::unique_ptr<Delivery> delivery) override;
  Worker& worker;
};

struct Worker final : LoopSeat {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};

  // Jobs from other threads, taken by one posted drain per burst.
  redis::BatchInbox<LoopJob*> inbox;
  std::vector<LoopJob*> spare;  // the loop's own: the last batch, emptied

  // The loop's own.
  std::deque<LoopJob*> waiting;
  std::size_t running = 0;
  std::size_t limit = kStartedPerLoop;
  std::uint64_t finished = 0;
  std::uint64_t finished_when_checked = 0;
  bool starting = false;
  bool stall_check_armed = false;
  asio::steady_timer stall_check{context};
  // How long to stay awake for each kind of next event; the loop's own.
  std::chrono::steady_clock::duration spin_for[2] = {kSpinAtMost[0], kSpinAtMost[1]};
  // Calls finished in the current burst, all for `outbox_channel`: handed
  // over together, with one lock and at most one wake-up of their thread.
  std::vector<std::unique_ptr<Delivery>> outbox;
  DeliveryChannel* outbox_channel = nullptr;
  UncountedSeat uncounted{*this};

  void deliver(DeliveryChannel& channel, std::unique_ptr<Delivery> delivery) override {
    if (current_worker != this) return channel.push(std::move(delivery));
    if (outbox_channel != &channel) flush_outbox();
    outbox_channel = &channel;  // kept alive by the calls that wait here
    outbox.push_back(std::move(delivery));
  }

  // True when it handed anything over.
  bool flush_outbox() {
    if (outbox.empty()) return false;
    outbox_channel->push_all(outbox);
    outbox_channel = nullptr;
    return true;
  }

  void hand(LoopJob* job) {
    if (inbox.push(job)) asio::post(context, [this] { drain(); });
  }

  void drain() {
    std::vector<LoopJob*> jobs = inbox.take(std::move(spare));
    for (LoopJob* job : jobs) waiting.push_back(job);
    jobs.clear();
    spare = std::move(jobs);
    start_waiting();
  }

  void start_waiting() {
    if (starting) return;  // a job that finished at once, inside start()
    starting = true;
    asio::any_io_executor const loop = context.get_executor();
    // In order: a blocking job never passes the jobs queued before it.
    while (!waiting.empty() && (running < limit || waiting.front()->blocking())) {
      LoopJob* const job = waiting.front();
      waiting.pop_front();
      if (job->blocking()) {
        job->start(loop, &uncounted);
        continue;
      }
      ++running;
      job->start(loop, this);
    }
    starting = false;
    if (waiting.empty()) {
      // Back to the usual room, above the jobs still running: calls stuck on
      // a silent node keep their seats without taking the others'.
      limit = running + kStartedPerLoop;
    } else {
      check_for_stall();
    }
  }

  void check_for_stall() {
    if (stall_check_armed) return;
    stall_check_armed = true;
    finished_when_checked = finished;
    stall_check.expires_after(kStalledAfter);
    stall_check.async_wait([this](std::error_code) {
      stall_check_armed = false;
      if (waiting.empty()) return;
      if (finished == finished_when_checked) limit += kStartedPerLoop;
      start_waiting();
    });
  }

  // Runs the loop until it is stopped. After each burst of handlers the
  // thread stays awake for a short while when the next event is likely to
  // come soon: a sleeping thread's wake-up costs more than that wait. What
  // comes next depends on how the burst ended: after a delivery, the next
  // call from the JavaScript thread; otherwise (after a write), a reply.
  // How long to wait for each is learnt from the gaps seen: spins that go
  // unanswered shrink it to nothing, so an idle or slow-paced loop sleeps
  // in the kernel at once, and a sleep that ended within the window
  // restores it.
  void run() {
    current_worker = this;
    struct Flush {
      Worker* worker;
      ~Flush() { worker->flush_outbox(); }
    } const at_exit{this};
    using Clock = std::chrono::steady_clock;
    Next next = Next::reply;
    while (!context.stopped()) {
      Clock::time_point const asleep = Clock::now();
      if (context.run_one() == 0) return;
      Clock::time_point active = Clock::now();
      if (active - asleep < kSpinAtMost[next]) spin_for[next] = kSpinAtMost[next];
      next = flush_outbox() ? Next::call : Next::reply;
      // With many calls in flight replies come in batches and the wait no
      // longer sets the pace, while polling would contend for the loop's
      // lock with the thread that hands it calls: the thread sleeps.
      while (spin_for[next] > Clock::duration::zero() && running <= kSpinWithCallsAtMost) {
        std::size_t const handled = context.poll();
        bool const delivered = flush_outbox();
        if (handled > 0) {
          active = Clock::now();
          next = delivered ? Next::call : Next::reply;
          continue;
        }
        if (context.stopped()) return;
        Clock::duration const waited = Clock::now() - active;
        if (waited < spin_for[next]) {
          pause_briefly();
          continue;
        }
        // Nothing came in time: spin less after the next such burst.
        spin_for[next] /= 2;
        if (spin_for[next] < kSpinAtLeast) spin_for[next] = Clock::duration::zero();
        break;
      }
    }
  }

  void job_finished() noexcept override {
    --running;
    ++finished;
    if (!waiting.empty()) start_waiting();
  }
};

void UncountedSeat::deliver(DeliveryChannel& channel, std::unique_ptr<Delivery> delivery) {
  worker.deliver(channel, std::move(delivery));
}

// Threads still inside a loop. At process exit the loops are stopped and
// waited for, so that no pool thread runs our code (or touches the C++
// library's statics) while the exiting thread destroys those statics.
struct RunningThreads {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned count = 0;
};

RunningThreads& running_threads() {
  alignas(RunningThreads) static unsigned char storage[sizeof(RunningThreads)];
  static RunningThreads* const instance =
      std::construct_at(reinterpret_cast<RunningThreads*>(storage));
  return *instance;
}

constexpr std::chrono::milliseconds kExitGrace{500};

void quiesce_at_exit();

struct Pool {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};

  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    RunningThreads& running = running_threads();
    {
      std::lock_guard lock(running.mutex);
      running.count += threads;
    }
    for (auto& worker : workers) {
      std::thread([worker = worker.get(), &running] {
        // A handler that throws leaves calls that will never settle: that is
        // a fault, reported and fatal, never swallowed.
        run_or_fault([worker] { worker->run(); });
        {
          std::lock_guard lock(running.mutex);
          --running.count;
          running.changed.notify_all();
        }
        // A loop stops only at process exit. The thread then stays parked:
        // its own teardown (thread-local state of the C++ library and of the
        // host's OpenSSL) must not run while the exiting thread tears the same
        // libraries down; the process's end takes the thread with it.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }).detach();
    }
    std::atexit(quiesce_at_exit);
  }

  void stop_loops() {
    for (auto& worker : workers) worker->context.stop();
  }

  // New clients and conn tasks are spread over the loops in turn.
  asio::any_io_executor pick() {
    std::size_t const index = next.fetch_add(1, std::memory_order_relaxed) % workers.size();
    return workers[index]->context.get_executor();
  }

  Worker* find(asio::execution_context const* context) {
    for (auto& worker : workers)
      if (context == &worker->context) return worker.get();
    return nullptr;
  }
};

// Deliberately never destroyed: detached workers and clients' connection
// tasks may still be running on it while the process exits, and tearing it
// down under them at static destruction would crash the exit.
struct PoolSlot {
  std::shared_mutex lock;
  std::optional<Pool> pool;
};

PoolSlot& slot() {
  alignas(PoolSlot) static unsigned char storage[sizeof(PoolSlot)];
  static PoolSlot* const instance = std::construct_at(reinterpret_cast<PoolSlot*>(storage));
  return *instance;
}

void quiesce_at_exit() {
  PoolSlot& s = slot();
  {
    std::shared_lock reading(s.lock);
    if (!s.pool) return;
    s.pool->stop_loops();
  }
  // A handler in progress finishes its turn; one that does not within the
  // grace period is left to the exit, as before.
  RunningThreads& running = running_threads();
  std::unique_lock lock(running.mutex);
  running.changed.wait_for(lock, kExitGrace, [&] { return running.count == 0; });
}

}  // namespace

unsigned available_processors() noexcept {
#if defined(__linux__)
  // What nproc and os.availableParallelism() count: a process pinned to one
  // core (taskset, a container's cpuset) runs one loop, not the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    int const count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  unsigned const processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

asio::any_io_executor worker_pool() {
  PoolSlot& s = slot();
  try {
    {
      std::shared_lock reading(s.lock);
      if (s.pool) return s.pool->pick();
    }
    std::unique_lock writing(s.lock);
    if (!s.pool) s.pool.emplace(worker_count());
    return s.pool->pick();
  } catch (std::system_error const& error) {
    // A lock that cannot be taken, or threads that cannot be started.
    fault(std::string("creating or locking the worker runtime failed: ") + error.what());
  }
}

void hand_to_loop(asio::any_io_executor const& executor, LoopJob* job) {
  // Loops are never taken down, so the one a thread handed to last is
  // known without the pool's lock (most programs call one client).
  thread_local asio::execution_context const* last_context = nullptr;
  thread_local Worker* last_worker = nullptr;
  asio::execution_context const* const context = &executor.context();
  Worker* worker = context == last_context ? last_worker : nullptr;
  if (worker == nullptr) {
    PoolSlot& s = slot();
    std::shared_lock reading(s.lock);
    if (s.pool) worker = s.pool->find(context);
    if (worker != nullptr) {
      last_context = context;
      last_worker = worker;
    }
  }
  if (worker != nullptr) {
    worker->hand(job);
    return;
  }
  asio::post(executor, [executor, job] { job->start(executor, nullptr); });
}

}  // namespace kesta::binding
