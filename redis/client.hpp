// The protocol client: one server or a Redis Cluster behind one handle.
// It owns no threads; everything runs on the executor it is given. Every
// member is safe to call from any thread at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/cache/reply_cache.hpp"
#include "redis/cluster/slot_map.hpp"
#include "redis/command.hpp"
#include "redis/command_batch.hpp"
#include "redis/commands/command_table.hpp"
#include "redis/config.hpp"
#include "redis/resp/encoder.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"
#include "redis/unique_function.hpp"

namespace kesta::redis {

// Completions run on a thread of the executor, never inline in the caller.
using ReplyHandler = UniqueFunction<void(Result<Value>)>;
using BatchHandler = UniqueFunction<void(Result<std::vector<Value>>)>;
using StatusHandler = UniqueFunction<void(Status)>;

// Commands sent as one request: written together with nothing between them
// (a transaction), routed by `slot` in a cluster.
struct RawCall {
  std::string commands;  // encoded, one after the other
  std::size_t command_count = 0;
  // Appends a command given as its words (the name first).
  RawCall& add(std::vector<std::string> const& words) {
    // The whole command's room first: each word is copied once, in place.
    std::size_t size = array_header_size(words.size());
    for (std::string const& word : words) size += bulk_size(word.size());
    reserve_room(commands, size);
    append_array_header(commands, words.size());
    for (std::string const& word : words) append_bulk(commands, word);
    ++command_count;
    return *this;
  }
  RawCall& add(std::string_view word) { return add(std::vector<std::string>{std::string(word)}); }
  std::optional<std::uint16_t> slot;
  // May be written again after a lost reply.
  bool read_only = false;
  // MULTI ... EXEC: a redirection of one of them sends them all again.
  bool transaction = false;
  // A blocking command: it runs on a blocking connection of its node.
  bool isolated = false;
};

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
  // The same for commands encoded already: their bytes are written as given.
  virtual void execute_encoded(EncodedBatch batch, BatchHandler done) = 0;

  // The commands of `call` as one request; the replies as the server sent
  // them, error frames included (inside arrays or not).
  virtual void execute_raw(RawCall call, BatchHandler done) = 0;
  // One command so (`call` holds one): its reply whole, an error frame as
  // the reply failing it.
  virtual void execute_whole(RawCall call, ReplyHandler done) = 0;

  // Any command given as its words, routed by the server's command table:
  // its reply whole, an error frame as the reply failing it. A name the
  // client has not seen is looked up first (COMMAND INFO), and so are keys
  // the table cannot name (COMMAND GETKEYS); the calls made after it wait
  // behind it meanwhile, so that every call keeps its place.
  virtual void execute_command(std::vector<std::string> words, ReplyHandler done) = 0;
  // MULTI, the commands and EXEC as one request, routed and ordered as
  // execute_command; the replies as the server sent them.
  virtual void execute_transaction(std::vector<std::vector<std::string>> commands,
                                   BatchHandler done) = 0;

  // A Redis Cluster behind the handle.
  virtual bool clustered() const noexcept = 0;
  // What goes in front of every key on the wire; empty: nothing.
  virtual std::string const& key_prefix() const noexcept = 0;
  // What its slot map says now of `slot`, from any thread; nothing for one
  // server.
  virtual SlotOwner slot_owner(std::uint16_t slot) const = 0;

  // What the client has learnt of the server's command table.
  CommandTable& command_table() noexcept { return command_table_; }

  // The replies kept for reads asked again (conn's cache); null without.
  ReplyCache* reply_cache() const noexcept { return reply_cache_.get(); }

  // QUIT, close, stop. The calls made before it are written before QUIT;
  // from this call on every command fails at once with Unknown "Failed to
  // send command to router." and nothing is written.
  virtual void quit(StatusHandler done) = 0;

  // Stops at once, without QUIT: connections closed, every pending and
  // later command failing as after quit. For a client whose owner is gone.
  virtual void close() = 0;

  // The client's subscriber, made on first use and closed with the client;
  // its connections are its own. Null once the client quit or closed.
  virtual std::shared_ptr<Subscriber> subscriber() = 0;

 protected:
  void keep_replies(std::shared_ptr<ReplyCache> cache) noexcept { reply_cache_ = std::move(cache); }

 private:
  CommandTable command_table_;
  std::shared_ptr<ReplyCache> reply_cache_;
};

// Creates a client for `config.server` (one server or a cluster). No I/O.
std::shared_ptr<Client> make_client(asio::any_io_executor executor, Config config);

}  // namespace kesta::redis
