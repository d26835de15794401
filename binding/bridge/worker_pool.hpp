// The process-wide pool of worker threads that runs every call's task and
// every client's connection task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "binding/bridge/delivery_channel.hpp"

namespace kesta::binding {

// Creates the pool on first use. Its size is the number of processors the
// process may run on (its CPU affinity), or the positive decimal integer in
// KESTA_WORKER_THREADS. Each thread runs its
// own event loop; every call hands out the next one in turn.
asio::any_io_executor worker_pool();

// A loop's count of the jobs it has started and that are not done yet.
class LoopSeat {
 public:
  // On the loop, once per started job, when its work is done.
  virtual void job_finished() noexcept = 0;
  // On the loop: hands a finished call to its channel once the loop's
  // current burst of work is over, together with the others finished in it.
  virtual void deliver(DeliveryChannel& channel, std::unique_ptr<Delivery> delivery) = 0;

 protected:
  ~LoopSeat() = default;
};

// Work handed to one of the pool's loops from another thread; started on
// that loop, which may hold it back while many of its jobs are running
// (a waiting job costs far less memory than a started one). `seat`, when
// not null, is told on the loop when the job's work is done.
class LoopJob {
 public:
  virtual void start(asio::any_io_executor const& loop, LoopSeat* seat) = 0;

  // A job that may block without limit (a read that waits for data) takes
  // no seat: however many of them wait, the loop's other jobs start as if
  // they were not there.
  void mark_blocking() noexcept { blocking_ = true; }
  bool blocking() const noexcept { return blocking_; }

 protected:
  ~LoopJob() = default;

 private:
  bool blocking_ = false;
};

// The processors this process may run on: its CPU affinity where the system
// tells it, else the machine's count; at least 1.
unsigned available_processors() noexcept;

// Hands `job` to the loop behind `executor`. Jobs handed over while a
// wake-up of that loop is on its way share it, and nothing is allocated per
// job on the way.
void hand_to_loop(asio::any_io_executor const& executor, LoopJob* job);

}  // namespace kesta::binding
