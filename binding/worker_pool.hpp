// The process-wide pool of worker threads that runs every call's task and
// every client's connection task.
#pragma once

#include <asio/any_io_executor.hpp>

namespace kesta::binding {

// Creates the pool on first use. Its size is the number of processors, or
// the positive decimal integer in KESTA_WORKER_THREADS. Each thread runs its
// own event loop; every call hands out the next one in turn.
asio::any_io_executor worker_pool();

// Work handed to one of the pool's loops from another thread; started on
// that loop.
class LoopJob {
 public:
  virtual void start(asio::any_io_executor const& loop) = 0;

 protected:
  ~LoopJob() = default;
};

// Hands `job` to the loop behind `executor`. Jobs handed over while a
// wake-up of that loop is on its way share it, and nothing is allocated per
// job on the way.
void hand_to_loop(asio::any_io_executor const& executor, LoopJob* job);

}  // namespace kesta::binding
