// The protocol client: one server or a Redis Cluster behind one handle.
// It owns no threads; everything runs on the executor it is given. Every
// member is safe to call from any thread at once.
#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "redis/command.hpp"
#include "redis/config.hpp"
#include "redis/result.hpp"
#include "redis/resp/value.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

// Completions run on a thread of the executor, never inline in the caller.
using ReplyHandler = UniqueFunction<void(Result<Value>)>;
using BatchHandler = UniqueFunction<void(Result<std::vector<Value>>)>;
using StatusHandler = UniqueFunction<void(Status)>;

class Subscriber;

class Client {
 public:
  virtual ~Client() = default;

  // Where the client's own work runs: work that uses the client is
  // cheapest when it runs there too.
  virtual asio::any_io_executor executor() const = 0;

  // Starts the connection task (connect, handshake, serve, reconnect). The
  // task holds its own reference on the client until it ends.
  virtual void run() = 0;

  // Completes at once when connected; otherwise with the outcome of the
  // first connection (with fail fast: its first failure).
  virtual void wait_connected(StatusHandler done) = 0;

  // One command; the reply is an error frame only when `done` receives an
  // Error built by server_error(). Error frames inside an array fail the
  // whole reply the same way.
  virtual void execute(Command command, ReplyHandler done) = 0;

  // All commands written together; replies in queue order. The first error
  // reply fails the batch once every reply has arrived. Empty: success at
  // once, nothing written.
  virtual void execute_batch(std::vector<Command> commands, BatchHandler done) = 0;

  // QUIT, close, stop. Afterwards every command fails at once with
  // Unknown "Failed to send command to router.".
  virtual void quit(StatusHandler done) = 0;

  // Stops at once, without QUIT: connections closed, every pending and
  // later command failing as after quit. For a client whose owner is gone.
  virtual void close() = 0;

  // The client's subscriber, made on first use and closed with the client;
  // its connections are its own. Null once the client quit or closed.
  virtual std::shared_ptr<Subscriber> subscriber() = 0;
};

// Creates a client for `config.server` (one server or a cluster). No I/O.
std::shared_ptr<Client> make_client(asio::any_io_executor executor, Config config);

}  // namespace kesta::redis
