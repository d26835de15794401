/*
 * Bridges the callback interface of the protocol client to coroutines. The awaitable functions
 * pack their arguments into a start lambda and hand it to await_callback, which supplies the
 * completion callback and resumes the coroutine with the outcome. The lambdas hold the handle or
 * the subscriber by shared pointer, so the object stays alive while the operation is being
 * started. create, connect and submit involve no coroutine and forward straight to the client.
 */
#include "adapter/client.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/pubsub/subscriber.hpp"

namespace kesta::adapter {

namespace {

// Turns a callback of the protocol client into an awaitable that resumes on
// the awaiting coroutine's own executor.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  // Failures come back inside T as ordinary values: the signature carries no error code or
  // exception pointer for use_awaitable to turn into a throw.
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        // Must be read before the handler is moved into the callback below, since a moved-from
        // handler can no longer be asked for its executor.
        auto executor = asio::get_associated_executor(handler);
        start([handler = std::move(handler), executor](T outcome) mutable {
          // Runs the handler at once when the callback already arrives on the awaiting executor,
          // and queues it there otherwise.
          asio::dispatch(executor,
                         [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                           std::move(handler)(std::move(outcome));
                         });
        });
      },
      asio::use_awaitable);
}

}  // namespace

// Each start lambda is a named local, not a temporary inside the co_await
// operand: GCC 12 relocates such a temporary bitwise, which corrupts what it
// captured (strings, shared_ptrs, vectors).

Handle create(asio::any_io_executor executor, redis::Config config) {
  return redis::make_client(std::move(executor), std::move(config));
}

void connect(Handle const& handle) { handle->run(); }

asio::awaitable<redis::Status> wait_for_connect(Handle handle) {
  auto start = [handle](redis::StatusHandler done) { handle->wait_connected(std::move(done)); };
  co_return co_await await_callback<redis::Status>(std::move(start));
}

asio::awaitable<redis::Result<redis::Value>> execute(Handle handle, Command command) {
  // Moving the command out empties the capture, so this lambda is good for one run; await_callback
  // starts it once.
  auto start = [handle, command = std::move(command)](redis::ReplyHandler done) mutable {
    handle->execute(std::move(command), std::move(done));
  };
  co_return co_await await_callback<redis::Result<redis::Value>>(std::move(start));
}

void submit(Handle const& handle, Command command, redis::ReplyHandler done) {
  handle->execute(std::move(command), std::move(done));
}

asio::awaitable<redis::Result<std::vector<redis::Value>>> send(Handle handle, Pipeline pipeline) {
  auto start = [handle, commands = pipeline.take()](redis::BatchHandler done) mutable {
    handle->execute_batch(std::move(commands), std::move(done));
  };
  co_return co_await await_callback<redis::Result<std::vector<redis::Value>>>(std::move(start));
}

asio::awaitable<redis::Status> quit(Handle handle) {
  auto start = [handle](redis::StatusHandler done) { handle->quit(std::move(done)); };
  co_return co_await await_callback<redis::Status>(std::move(start));
}

asio::awaitable<redis::Status> change_subscription(Handle handle, bool add,
                                                   redis::SubscriptionId id, redis::Topics topics) {
  std::shared_ptr<redis::Subscriber> subscriber = handle->subscriber();
  // Without a subscriber there is nothing to call back, so the coroutine finishes here with an
  // error instead of waiting.
  if (!subscriber)
    co_return redis::Error{redis::ErrorKind::Unknown, std::string(redis::details::kRouterGone)};
  auto start = [subscriber, add, id,
                topics = std::move(topics)](redis::StatusHandler done) mutable {
    if (add)
      subscriber->add(id, std::move(topics), std::move(done));
    else
      subscriber->remove(id, std::move(topics), std::move(done));
  };
  co_return co_await await_callback<redis::Status>(std::move(start));
}

}  // namespace kesta::adapter
