// The process-wide pool of worker threads that runs every call's task and
// every client's connection task.
#pragma once

#include <asio/any_io_executor.hpp>

namespace kesta::binding {

// Creates the pool on first use. Its size is the number of processors, or
// the positive decimal integer in KESTA_WORKER_THREADS. Each thread runs its
// own event loop; every call hands out the next one in turn.
asio::any_io_executor worker_pool();

}  // namespace kesta::binding
