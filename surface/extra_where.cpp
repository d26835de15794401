// kesta/extra's where(client, key): the node a call on `key` goes to and the
// client's database, for the observers of its calls (see tracing.js). Read
// only while someone observes; nothing of it is on a call's own path.
#include <node_api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "binding/convert/command_words.hpp"
#include "binding/entry/export_table.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/command.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;

// One server: its node. A cluster: the master its slot map names for the
// key's slot now, else (keyless, or a slot nobody serves yet) the first node
// conn was given. Behind sentinels: none, the master is only known when it
// is connected.
redis::SlotOwner node_for(redis::ServerAddress const& server, redis::Client* client,
                          std::optional<std::string> const& key) {
  if (auto const* single = std::get_if<redis::Centralized>(&server)) {
    return {single->node, 1};
  }
  redis::SlotOwner seen;
  if (auto const* cluster = std::get_if<redis::Clustered>(&server)) {
    if (client) seen = client->slot_owner(key ? redis::key_slot(*key) : 0);
    if (!key || !seen.master) {
      seen.master.reset();
      if (!cluster->nodes.empty()) seen.master = cluster->nodes.front();
    }
  }
  return seen;
}

Expected<napi_value> where(napi_env env, napi_callback_info info) {
  std::array<napi_value, 2> argv{};
  std::size_t argc = argv.size();
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
             "Failed to initialize napi function call.");
  // A Kesta object, or the Server conn is given (before there is a client).
  redis::ServerAddress const* server = nullptr;
  redis::Client* client = nullptr;
  std::uint8_t database = 0;
  if (auto kesta = binding::unwrap_native<binding::KestaNative>(env, argv[0], "")) {
    server = &(*kesta)->server;
    client = (*kesta)->client.get();
    database = (*kesta)->database;
  } else {
    KESTA_TRY(descriptor, binding::unwrap_native<binding::ServerNative>(
                              env, argv[0], "where: expected a Kesta or Server object"));
    server = &descriptor->address;
  }
  std::optional<std::string> key;
  napi_valuetype type = napi_undefined;
  if (argc > 1 && napi_typeof(env, argv[1], &type) == napi_ok && type != napi_undefined) {
    KESTA_TRY(word, binding::read_word(env, argv[1], "key"));
    key = std::move(word);
  }
  redis::SlotOwner const seen = node_for(*server, client, key);
  std::optional<redis::Node> const& node = seen.master;
  // [host, port, database, clustered, masters]: built only while someone
  // observes.
  napi_value result = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, 5, &result), "Failed to create an array");
  std::array<napi_value, 5> items{};
  napi_get_undefined(env, &items[0]);
  napi_get_undefined(env, &items[1]);
  if (node && node->host) {
    KESTA_NAPI(napi_create_string_utf8(env, node->host->data(), node->host->size(), &items[0]),
               "Failed to create a string");
    KESTA_NAPI(napi_create_uint32(env, node->port, &items[1]), "Failed to create a number");
  }
  KESTA_NAPI(napi_create_uint32(env, database, &items[2]), "Failed to create a number");
  KESTA_NAPI(napi_get_boolean(env, std::holds_alternative<redis::Clustered>(*server), &items[3]),
             "Failed to create a boolean");
  KESTA_NAPI(napi_create_uint32(env, static_cast<std::uint32_t>(seen.masters), &items[4]),
             "Failed to create a number");
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    KESTA_NAPI(napi_set_element(env, result, i, items[i]), "Failed to set an element");
  }
  return result;
}

}  // namespace

KESTA_EXPORT(ExtraFunction, where, &binding::throw_or_return<&where>);

}  // namespace kesta::surface
