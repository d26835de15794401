/*
 * Counts live OpenSslGate objects and, at exit, refuses new use, then waits for the count to reach
 * zero.
 */
#include "redis/io/openssl_gate.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kesta::redis {

namespace {

std::atomic<int> calls_inside{0};
std::atomic<bool> exiting{false};
std::once_flag exit_hook;

void close_gate() {
  exiting.store(true);
  // Waits at most 500 sleeps of 1 ms, roughly half a second, so a stuck call can't block the exit
  // forever.
  for (int i = 0; i < 500 && calls_inside.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Counting precedes usable(), so a holder told true is visible to the exit handler's wait.
OpenSslGate::OpenSslGate() { calls_inside.fetch_add(1); }

OpenSslGate::~OpenSslGate() { calls_inside.fetch_sub(1); }

bool OpenSslGate::usable() const noexcept { return !exiting.load(); }

void OpenSslGate::arm() {
  std::call_once(exit_hook, [] { std::atexit(close_gate); });
}

Error process_exiting() { return Error{ErrorKind::Canceled, "The process is exiting."}; }

}  // namespace kesta::redis
