// The adapter the command methods use: lifecycle and execution of commands
// on a shared client handle, as awaitables on the worker pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "redis/client.hpp"
#include "redis/command.hpp"
#include "redis/config.hpp"
#include "redis/pubsub/topic.hpp"
#include "redis/result.hpp"

namespace kesta::adapter {

using Handle = std::shared_ptr<redis::Client>;
using redis::Command;

// No I/O happens.
Handle create(asio::any_io_executor executor, redis::Config config);

// Starts the client's own connection task on the executor.
void connect(Handle const& handle);

asio::awaitable<redis::Status> wait_for_connect(Handle handle);

// Checks made before sending (empty DEL/EXISTS key lists, refused
// arguments) fail here and nothing is written.
asio::awaitable<redis::Result<redis::Value>> execute(Handle handle, Command command);

// The callback form of execute, for work that is one command: `done` runs
// on the client's executor, never inline.
void submit(Handle const& handle, Command command, redis::ReplyHandler done);

// A pipeline: commands collected first, written together.
class Pipeline {
 public:
  void queue(Command command) { commands_.push_back(std::move(command)); }
  bool empty() const noexcept { return commands_.empty(); }
  std::vector<Command> take() { return std::move(commands_); }

 private:
  std::vector<Command> commands_;
};

asio::awaitable<redis::Result<std::vector<redis::Value>>> send(Handle handle, Pipeline pipeline);

asio::awaitable<redis::Status> quit(Handle handle);

// Subscription `id` holds `topics` (add) or gives them up (empty: all it
// holds), once the server confirmed.
asio::awaitable<redis::Status> change_subscription(Handle handle, bool add,
                                                   redis::SubscriptionId id, redis::Topics topics);

}  // namespace kesta::adapter
