// Hidden helpers of kesta/extra's scan iterators, not part of its API:
// clustered(client) says whether a cluster is behind the client, and
// nodeRead(client, slot, commands, bytes) sends read-only commands as one
// request to the node serving `slot`, so that a cursor stays on one master;
// keyPrefix(client) gives the prefix SCAN's pattern needs in front.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/command_words.hpp"
#include "binding/convert/reply_value.hpp"
#include "binding/entry/export_table.hpp"
#include "surface/extra_call.hpp"
#include "surface/extra_entries.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;
using binding::WholeReply;

constexpr char const* kName = "nodeRead";

class NodeReadCall final : public binding::PendingCall<Entries> {
 public:
  NodeReadCall(adapter::Handle client, redis::RawCall request, bool bytes)
      : client_(std::move(client)), request_(std::move(request)), bytes_(bytes) {}

  void start(asio::any_io_executor const&, binding::LoopSeat* seat) override {
    Owner call(this, seat);
    call.run_guarded([&] {
      client_->execute_raw(std::move(request_), EntriesAnswer<Owner>{std::move(call), bytes_});
    });
  }

 private:
  adapter::Handle client_;
  redis::RawCall request_;
  bool bytes_;
};

ModuleError invalid(std::string message) {
  return ModuleError(napi_invalid_arg, std::string(kName) + ": " + std::move(message));
}

// A slot number, or no slot for undefined (one server: it serves them all).
Expected<std::optional<std::uint16_t>> read_slot(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  KESTA_NAPI(napi_typeof(env, value, &type), "Failed to read the slot");
  if (type == napi_undefined) return std::optional<std::uint16_t>{};
  std::int64_t slot = -1;
  if (type != napi_number || napi_get_value_int64(env, value, &slot) != napi_ok || slot < 0 ||
      slot > 16383)
    return invalid("argument 2 must be a slot from 0 to 16383, or undefined");
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(slot)};
}

// Commands as arrays of words, each checked as command() checks its own.
Expected<redis::RawCall> read_request(napi_env env, napi_value list) {
  bool array = false;
  std::uint32_t count = 0;
  if (napi_is_array(env, list, &array) != napi_ok || !array ||
      napi_get_array_length(env, list, &count) != napi_ok || count == 0)
    return invalid("argument 3 must be a non-empty array of commands");
  redis::RawCall request;
  for (std::uint32_t k = 0; k < count; ++k) {
    napi_value item = nullptr;
    std::uint32_t length = 0;
    KESTA_NAPI(napi_get_element(env, list, k, &item), "Failed to read array element");
    if (napi_is_array(env, item, &array) != napi_ok || !array ||
        napi_get_array_length(env, item, &length) != napi_ok)
      return invalid("commands[" + std::to_string(k) + "] must be an array of words");
    std::vector<napi_value> words(length);
    for (std::uint32_t i = 0; i < length; ++i)
      KESTA_NAPI(napi_get_element(env, item, i, &words[i]), "Failed to read array element");
    KESTA_TRY(read, binding::read_command_words(
                        env, words.data(), words.size(), kName, [k](std::size_t i) {
                          return "commands[" + std::to_string(k) + "][" + std::to_string(i) + "]";
                        }));
    request.add(read);
  }
  // Only the iterators call this, with SCAN and CLUSTER MYID: reads, so a
  // lost reply may be asked again of the slot's new owner.
  request.read_only = true;
  return request;
}

Expected<napi_value> start_node_read(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_extra_call(env, info, kName));
  if (call.argc < 3) return invalid("expects (client, slot, commands, bytes)");
  KESTA_TRY(slot, read_slot(env, call.argv()[1]));
  KESTA_TRY(request, read_request(env, call.argv()[2]));
  request.slot = slot;
  bool bytes = false;
  if (call.argc > 3 && napi_get_value_bool(env, call.argv()[3], &bytes) != napi_ok) bytes = false;
  adapter::Handle client = call.native->client;
  return binding::hand_over(
      client->executor(), env,
      [&](std::shared_ptr<binding::DeliveryChannel> channel, napi_deferred deferred) {
        auto made = std::make_unique<NodeReadCall>(client, std::move(request), bytes);
        made->attach(std::move(channel), deferred, std::move(call.receiver));
        return made;
      });
}

Expected<napi_value> readclustered(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_extra_call(env, info, "clustered"));
  napi_value result = nullptr;
  KESTA_NAPI(napi_get_boolean(env, call.native->client->clustered(), &result),
             "Failed to create boolean");
  return result;
}

Expected<napi_value> read_key_prefix(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, begin_extra_call(env, info, "keyPrefix"));
  std::string const& prefix = call.native->client->key_prefix();
  napi_value result = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, prefix.data(), prefix.size(), &result),
             "Failed to create string");
  return result;
}

}  // namespace

KESTA_EXPORT(ExtraFunction, keyPrefix, &binding::throw_or_return<&read_key_prefix>);
KESTA_EXPORT(ExtraFunction, nodeRead, &binding::throw_or_return<&start_node_read>);
KESTA_EXPORT(ExtraFunction, clustered, &binding::throw_or_return<&readclustered>);

}  // namespace kesta::surface
