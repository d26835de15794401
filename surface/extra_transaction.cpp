// kesta/extra's transaction(client, commands): MULTI, the commands and EXEC
// written together; one entry per command, an Error for one that failed.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "adapter/transaction.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/command_words.hpp"
#include "binding/convert/reply_value.hpp"
#include "binding/entry/export_table.hpp"
#include "redis/cache/cache_plan.hpp"
#include "surface/extra_call.hpp"
#include "surface/extra_entries.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;
using binding::WholeReply;

constexpr char const* kName = "transaction";

// Owns the client handle and the commands until start() passes the commands on; the replies come
// back through EntriesAnswer, which turns them into one delivery.
class TransactionCall final : public binding::PendingCall<Entries> {
 public:
  TransactionCall(adapter::Handle client, std::vector<adapter::Words> commands)
      : client_(std::move(client)), commands_(std::move(commands)) {}

  void start(asio::any_io_executor const&, binding::LoopSeat* seat) override {
    Owner call(this, seat);
    call.run_guarded([&] {
      // EntriesAnswer's `bytes` is left at its default, false: unlike command, transaction has no
      // variant that sets it.
      adapter::run_transaction(client_, std::move(commands_),
                               EntriesAnswer<Owner>{std::move(call)});
    });
  }

 private:
  adapter::Handle client_;
  std::vector<adapter::Words> commands_;
};

ModuleError invalid(std::string message) {
  return ModuleError(napi_invalid_arg, std::string(kName) + ": " + std::move(message));
}

// The values returned are handles that live only as long as the current native call, so they have
// to be turned into words before the work is handed over.
Expected<std::vector<napi_value>> elements(napi_env env, napi_value list) {
  std::uint32_t length = 0;
  KESTA_NAPI(napi_get_array_length(env, list, &length), "Failed to read array length");
  std::vector<napi_value> items(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    KESTA_NAPI(napi_get_element(env, list, i, &items[i]), "Failed to read array element");
  }
  return items;
}

// A failing status counts as "not an array", so the caller answers with its own message about the
// argument.
bool is_array(napi_env env, napi_value value) {
  bool array = false;
  return napi_is_array(env, value, &array) == napi_ok && array;
}

// All or nothing: the first bad command returns its error and the ones already read are dropped,
// so nothing is sent. An empty list gives an empty vector, not an error.
Expected<std::vector<adapter::Words>> read_commands(napi_env env, ExtraCall const& call) {
  if (call.argc < 2 || !is_array(env, call.argv()[1]))
    return invalid("argument 2 must be an array of commands, each [name, ...args]");
  KESTA_TRY(list, elements(env, call.argv()[1]));
  std::vector<adapter::Words> commands;
  commands.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    // Names the place in messages: for [["SET", "a", "1"], ["GET", "b"]] the word "b" is labelled
    // "commands[1][1]", both indexes counted from 0.
    std::string const at = "commands[" + std::to_string(k) + "]";
    if (!is_array(env, list[k])) return invalid(at + " must be an array [name, ...args]");
    KESTA_TRY(words_in, elements(env, list[k]));
    KESTA_TRY(words, binding::read_command_words(
                         env, words_in.data(), words_in.size(), kName,
                         [&at](std::size_t i) { return at + "[" + std::to_string(i) + "]"; }));
    commands.push_back(std::move(words));
  }
  return commands;
}

// Everything that needs JavaScript values happens first, on this thread; the TransactionCall made
// at the end carries only the client handle and words already read.
Expected<napi_value> start_transaction(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_extra_call(env, info, kName));
  KESTA_TRY(commands, read_commands(env, call));
  adapter::Handle client = call.native->client;
  // Its writes drop their keys' entries before any later read is looked up.
  if (redis::ReplyCache* const cache = client->reply_cache())
    redis::words_written(*cache, client->command_table(), commands);
  // `commands` is moved into the TransactionCall inside this lambda, so words_written above has to
  // run first, while the words are still there to look at.
  return binding::hand_over(
      client->executor(), env,
      [&](std::shared_ptr<binding::DeliveryChannel> channel, napi_deferred deferred) {
        auto made = std::make_unique<TransactionCall>(client, std::move(commands));
        // The reference on the Kesta object goes along with the call, so the object stays held
        // after this function has returned its promise.
        made->attach(std::move(channel), deferred, std::move(call.receiver));
        return made;
      },
      std::move(call.caller_stack));
}

}  // namespace

KESTA_EXPORT(ExtraFunction, transaction, &binding::throw_or_return<&start_transaction>);

}  // namespace kesta::surface
