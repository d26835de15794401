// The awaitable adapter over the callback API: every step resumes on the
// awaiting coroutine's own executor.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "adapter/client.hpp"
#include "test/native/live_env.hpp"

namespace kesta::test {
namespace {

// The coroutine runs on a strand over the pool, while the client gets the pool's plain executor. A
// step that resumed on the client's executor would therefore run outside the strand and be marked
// in the log. One comparison at the end checks both the results and the executor.
TEST(LiveAdapter, LifecycleAndCommandsResumeOnTheCallersExecutor) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto strand = asio::make_strand(pool.executor());
  std::string const key = unique_prefix() + "k";
  std::promise<std::vector<std::string>> outcome;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> log;
        auto note = [&](std::string what) {
          // Must be called right after each co_await, while the thread is still the one that
          // resumed the coroutine. The suffix makes the entry differ from the expected text.
          log.push_back(strand.running_in_this_thread() ? what : what + " (off the strand)");
        };
        auto handle = adapter::create(pool.executor(), LiveEnv::get().standalone());
        adapter::connect(handle);
        auto connected = co_await adapter::wait_for_connect(handle);
        note(connected ? "connected" : connected.error().message());

        adapter::Command set("SET");
        set.key(key).arg("v");
        auto stored = co_await adapter::execute(handle, std::move(set));
        note(stored ? stored.value().bytes : stored.error().message());

        auto refused = co_await adapter::execute(handle, adapter::Command("DEL"));
        // Reads details, the bare text, where the other steps read message(), which puts the error
        // kind in front, as in "Unknown Error: ...".
        note(refused ? "not refused" : refused.error().details);

        adapter::Pipeline pipeline;
        adapter::Command get("GET");
        get.key(key);
        pipeline.queue(std::move(get));
        pipeline.queue(adapter::Command("PING"));
        auto replies = co_await adapter::send(handle, std::move(pipeline));
        // Replies come in queue order: GET gives the "v" stored above, then PING gives PONG, hence
        // "v,PONG".
        note(replies ? replies.value()[0].bytes + "," + replies.value()[1].bytes
                     : replies.error().message());

        auto empty = co_await adapter::send(handle, adapter::Pipeline{});
        note(empty && empty.value().empty() ? "empty" : "not empty");

        auto quitted = co_await adapter::quit(handle);
        note(quitted ? "quit" : quitted.error().message());
        auto after = co_await adapter::execute(handle, adapter::Command("PING"));
        note(after ? "answered" : after.error().message());
        // Set last, so a ready future means that no step is still pending.
        outcome.set_value(std::move(log));
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  auto future = outcome.get_future();
  // A step that never resumes fails here instead of blocking the test in get().
  ASSERT_EQ(future.wait_for(kHangBound), std::future_status::ready);
  std::vector<std::string> const expected = {"connected",
                                             "OK",
                                             "At least one key is required.",
                                             "v,PONG",
                                             "empty",
                                             "quit",
                                             "Unknown Error: Failed to send command to router."};
  EXPECT_EQ(future.get(), expected);
}

}  // namespace
}  // namespace kesta::test
