// conn(server, username, password, database, protocol, options): connects and
// resolves a Kesta object around the client; quit() stops that client.
#include <node_api.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/env_clients.hpp"
#include "binding/entry/env_state.hpp"
#include "binding/entry/export_table.hpp"
#include "surface/conn_options.hpp"

namespace kesta::surface {

using binding::Expected;
using binding::ModuleError;
using binding::Task;

// The result form of conn: becomes a Kesta object on the JavaScript thread.
struct ConnectedClient {
  binding::UnclaimedClient client;
  bool call_stack = false;
  redis::ServerAddress server;
  std::uint8_t database = 0;
};

Expected<napi_value> to_js(napi_env env, ConnectedClient connected) {
  KESTA_TRY(instance, binding::new_bare_instance(env, binding::KestaNative::kClassName));
  // The client stays unclaimed until the object holds it: a worker being
  // terminated refuses the wrap, and the client must close then.
  auto native = std::make_unique<binding::KestaNative>(
      binding::KestaNative{connected.client.get(), nullptr, connected.call_stack,
                           std::move(connected.server), connected.database});
  binding::KestaNative& wrapped = *native;
  napi_status const status = binding::wrap_native(env, instance, std::move(native));
  if (status != napi_ok)
    return ModuleError(status, "Failed to wrap native object of class `Kesta`");
  // Closed with its environment, if that goes first.
  if (binding::EnvState* const state = binding::env_state()) state->clients.add(wrapped.client);
  connected.client.claimed();
  // Without it, each call takes a reference of its own.
  if (napi_create_reference(env, instance, 0, &wrapped.self) != napi_ok) wrapped.self = nullptr;
  return instance;
}

namespace {

redis::Config configuration(redis::ServerAddress server, std::optional<std::string> username,
                            std::optional<std::string> password,
                            std::optional<std::uint8_t> database,
                            std::optional<std::uint8_t> protocol,
                            std::optional<ConnOptions> const& options) {
  redis::Config config;  // the defaults are the client's own
  config.server = std::move(server);
  config.username = std::move(username);
  config.password = std::move(password);
  config.database = database;
  config.protocol =
      protocol == std::optional<std::uint8_t>(2) ? redis::Protocol::Resp2 : redis::Protocol::Resp3;
  if (options) options->apply_to(config);
  return config;
}

Task<ConnectedClient> connect_task(redis::ServerAddress server, std::optional<std::string> username,
                                   std::optional<std::string> password,
                                   std::optional<std::uint8_t> database,
                                   std::optional<std::uint8_t> protocol,
                                   std::optional<ConnOptions> options) {
  // The loop this task runs on owns the client: its connection task and the
  // replies of every call on it stay there, with no hop to another loop.
  asio::any_io_executor const loop = co_await asio::this_coro::executor;
  bool const call_stack = options && options->call_stack;
  redis::ServerAddress asked = server;
  adapter::Handle handle =
      adapter::create(loop, configuration(std::move(server), std::move(username),
                                          std::move(password), database, protocol, options));
  adapter::connect(handle);
  redis::Status connected = co_await adapter::wait_for_connect(handle);
  if (!connected) co_return ModuleError::from_client(connected.error());
  co_return ConnectedClient{binding::UnclaimedClient(std::move(handle)), call_stack,
                            std::move(asked), database.value_or(0)};
}

// A user name or password that is not a string is named by its type only:
// rendering it would put its content (a password, an options object holding
// one) into the message.
Expected<std::optional<std::string>> read_credential(napi_env env, napi_value value) {
  Expected<std::optional<std::string>> text = binding::read_optional_text(env, value);
  if (text) return text;
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return ModuleError(text.error().status(), std::string("Failed to convert JavaScript value `") +
                                                binding::type_name(type) + "` into a UTF-8 string");
}

Expected<napi_value> start_conn(napi_env env, napi_callback_info info) {
  std::array<napi_value, 6> argv{};
  std::size_t argc = argv.size();
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
             "Failed to initialize napi function call.");
  KESTA_TRY(server_reference, binding::hold_receiver(env, argv[0]));
  KESTA_TRY(server, binding::unwrap_native<binding::ServerNative>(
                        env, argv[0], "Failed to recover `Server` type from napi value"));
  KESTA_TRY(username, read_credential(env, argv[1]));
  KESTA_TRY(password, read_credential(env, argv[2]));
  KESTA_TRY(database, binding::read_optional_small(env, argv[3]));
  KESTA_TRY(protocol, binding::read_optional_small(env, argv[4]));
  KESTA_TRY(options, read_conn_options(env, argv[5]));
  if (options && protocol == std::optional<std::uint8_t>(2)) {
    redis::Config asked;
    options->apply_to(asked);
    // Invalidations come as RESP3 pushes on the connection that read.
    if (asked.cache)
      return ModuleError(napi_invalid_arg,
                         "conn's `cache` needs RESP3: protocol 2 cannot carry the server's "
                         "invalidations");
  }
  // The descriptor is copied here; its host texts are shared, not duplicated.
  return binding::schedule(env, std::move(server_reference), &connect_task, server->address,
                           std::move(username), std::move(password), database, protocol,
                           std::move(options));
}

// quit() -> QUIT, close, stop -> undefined
Task<redis::Done> quit(adapter::Handle client) {
  redis::Status stopped = co_await adapter::quit(std::move(client));
  if (!stopped) co_return ModuleError::from_client(stopped.error());
  co_return redis::Done{};
}

// The cache closes here, on the thread that makes the calls: no read made
// after quit() is answered from it.
Expected<napi_value> start_quit(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr) == napi_ok && self != nullptr) {
    auto native = binding::recognise_kesta(env, self, binding::kKestaUnwrapFailure);
    if (native)
      if (redis::ReplyCache* const cache = native.value()->client->reply_cache()) cache->close();
  }
  return binding::start_kesta_call<&quit, binding::kNeverBlocks>(env, info);
}

}  // namespace

KESTA_EXPORT(Function, conn, &binding::throw_or_return<&start_conn>);
KESTA_EXPORT(KestaMethod, quit, &binding::throw_or_return<&start_quit>);

}  // namespace kesta::surface
