// kesta/extra's generic command: command(client, name, ...args) and
// commandB, any command routed by the server's own command table.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "adapter/command_route.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/command_words.hpp"
#include "binding/convert/reply_value.hpp"
#include "binding/entry/export_table.hpp"
#include "surface/extra_call.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;
using binding::WholeReply;

// One command from start to reply: start() gives the words away, while client_ and ticket_ stay
// here because Answer reads them through `self` when the reply comes.
class CommandCall final : public binding::PendingCall<WholeReply> {
 public:
  CommandCall(adapter::Handle client, adapter::Words words, bool bytes, redis::CacheTicket ticket)
      : client_(std::move(client)),
        words_(std::move(words)),
        bytes_(bytes),
        ticket_(std::move(ticket)) {}

  void start(asio::any_io_executor const&, binding::LoopSeat* seat) override {
    Owner call(this, seat);
    // The words move on: once the command is encoded they are dropped, so
    // a large argument is not held twice meanwhile.
    call.run_guarded([&] {
      // The Owner moves into Answer, so the promise is settled from the reply callback and not
      // when this lambda returns.
      adapter::run_command(client_, std::move(words_), Answer{std::move(call), this});
    });
  }

 private:
  struct Answer {
    Owner call;
    CommandCall* self;
    void operator()(redis::Result<redis::Value> reply) {
      // An error leaves here, before keep, so a failed command puts nothing in the cache.
      if (!reply) return call.deliver(ModuleError::from_client(reply.error()));
      redis::ReplyCache* const cache = self->client_->reply_cache();
      // Has to come before deliver: the next line moves the reply out, and keep needs it whole.
      if (self->ticket_ && cache) cache->keep(std::move(self->ticket_), reply.value());
      call.deliver(WholeReply{std::move(reply).value(), self->bytes_});
    }
  };

  adapter::Handle client_;
  adapter::Words words_;
  bool bytes_;
  redis::CacheTicket ticket_;
};

// command(client, name, ...args) or command(client, [name, ...args]): the
// array carries more words than a call's arguments can.
Expected<adapter::Words> read_words(napi_env env, ExtraCall const& call, char const* name) {
  bool array = false;
  // Just two arguments select the array form: command(client, ["GET", "k"]) is read as two words,
  // while command(client, ["GET"], "k") has argc 3 and takes the flat form below.
  if (call.argc == 2 && napi_is_array(env, call.argv()[1], &array) == napi_ok && array) {
    std::uint32_t length = 0;
    KESTA_NAPI(napi_get_array_length(env, call.argv()[1], &length), "Failed to read array length");
    std::vector<napi_value> items(length);
    for (std::uint32_t i = 0; i < length; ++i)
      KESTA_NAPI(napi_get_element(env, call.argv()[1], i, &items[i]),
                 "Failed to read array element");
    return binding::read_command_words(env, items.data(), items.size(), name, [](std::size_t i) {
      return "argument 2[" + std::to_string(i) + "]";
    });
  }
  // begin_extra_call has made sure that argc is at least 1, so the subtraction cannot wrap. Word i
  // is argument i + 2 counted from 1, as the client is argument 1: the command's name, i = 0, is
  // reported as "argument 2".
  return binding::read_command_words(env, call.argv() + 1, call.argc - 1, name, [](std::size_t i) {
    return "argument " + std::to_string(i + 2);
  });
}

template <bool Bytes>
Expected<napi_value> start_command(napi_env env, napi_callback_info info) {
  char const* const name = Bytes ? "commandB" : "command";
  KESTA_TRY(call, begin_extra_call(env, info, name));
  KESTA_TRY(words, read_words(env, call, name));
  adapter::Handle client = call.native->client;
  redis::CacheTicket ticket;
  if (redis::ReplyCache* const cache = client->reply_cache()) {
    // When words_read gives nothing, the cache is not asked and the command is simply sent.
    if (auto read = redis::words_read(*cache, client->command_table(), words)) {
      redis::ReplyCache::Looked looked = cache->look_up(std::move(read->name), read->key);
      // A hit returns before hand_over, so no CommandCall is made and nothing is sent. Otherwise
      // the ticket from this look-up travels with the call, for Answer to keep the reply under.
      if (looked.hit)
        return binding::settled_at_once(
            env, Expected<WholeReply>(WholeReply{std::move(*looked.hit), Bytes}));
      ticket = std::move(looked.ticket);
    }
  }
  // The lambda moves from words, ticket and call.receiver, so it can run only once, and it must
  // run before this function returns, since it captures locals by reference.
  return binding::hand_over(
      client->executor(), env,
      [&](std::shared_ptr<binding::DeliveryChannel> channel, napi_deferred deferred) {
        auto made =
            std::make_unique<CommandCall>(client, std::move(words), Bytes, std::move(ticket));
        made->attach(std::move(channel), deferred, std::move(call.receiver));
        return made;
      },
      std::move(call.caller_stack));
}

}  // namespace

// The two exports differ in the Bytes flag alone, which ends up in WholeReply and picks the name
// used in errors.
KESTA_EXPORT(ExtraFunction, command, &binding::throw_or_return<&start_command<false>>);
KESTA_EXPORT(ExtraFunction, commandB, &binding::throw_or_return<&start_command<true>>);

}  // namespace kesta::surface
