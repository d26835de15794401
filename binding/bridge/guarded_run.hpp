// Runs a pool thread's loop: an exception that escapes its handlers is a
// fault (the calls it held would never settle), so it is reported on
// standard error with what it said, and the process aborts.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "binding/errors/fault.hpp"

namespace kesta::binding {

template <class Run>
void run_or_fault(Run&& run) noexcept {
  try {
    std::forward<Run>(run)();
  } catch (std::exception const& error) {
    fault(std::string("a worker's handler threw: ") + error.what());
  } catch (...) {
    fault("a worker's handler threw something that is not a std::exception");
  }
}

}  // namespace kesta::binding
