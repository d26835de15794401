// A pool thread's loop whose handler throws: reported and fatal, never
// swallowed (the calls that loop held would never settle).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <stdexcept>

#include "binding/bridge/guarded_run.hpp"

namespace {

void run_throwing_loop(bool standard) {
  kesta::binding::run_or_fault([standard] {
    asio::io_context context;
    asio::post(context, [standard] {
      if (standard) throw std::runtime_error("out of slots");
      throw 7;
    });
    context.run();
  });
}

TEST(BridgeFault, AnExceptionFromAWorkerHandlerIsReportedAndAborts) {
  // The fast style forks without exec: an emulated run cannot exec the
  // binary again.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(run_throwing_loop(true), "kesta: fatal fault on thread .*a worker's handler threw: out of slots");
  EXPECT_DEATH(run_throwing_loop(false), "kesta: fatal fault .*not a std::exception");
}

TEST(BridgeFault, ALoopThatEndsQuietlyReturns) {
  int ran = 0;
  kesta::binding::run_or_fault([&] {
    asio::io_context context;
    asio::post(context, [&] { ++ran; });
    context.run();
  });
  EXPECT_EQ(ran, 1);
}

}  // namespace
