// Server.hostPort(host, port) and Server.cluster(nodes): where the
// deployment is. Synchronous; they throw instead of returning a Promise.
#include "surface/server.hpp"

#include <node_api.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "binding/bridge/worker_pool.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/env_state.hpp"
#include "binding/entry/export_table.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;

// N is the number of arguments the factory declares; self receives the call's `this`, which
// make_server uses as the constructor.
template <std::size_t N>
struct FactoryCall {
  std::array<napi_value, N> argv{};
  napi_value self = nullptr;
};

template <std::size_t N>
Expected<FactoryCall<N>> read_factory_call(napi_env env, napi_callback_info info) {
  FactoryCall<N> call;
  // On input argc is the capacity: surplus arguments are dropped and missing ones become
  // undefined. The count written back is not passed on, so a factory cannot tell an omitted
  // argument from an explicit undefined.
  std::size_t argc = N;
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, call.argv.data(), &call.self, nullptr),
             "Failed to initialize napi function call.");
  return call;
}

}  // namespace

// `this` is the constructor, so a subclass calling the factory gets an
// instance of itself.
Expected<napi_value> make_server(napi_env env, napi_value self, redis::ServerAddress address,
                                 char const* factory) {
  binding::worker_pool();  // the first factory call starts the pool
  napi_value instance = nullptr;
  // Declared outside the block because both the status and the instance outlive it. The block ends
  // the FactoryScope right after napi_new_instance, before any error handling or wrapping runs.
  napi_status status = napi_ok;
  {
    binding::FactoryScope constructing;
    status = napi_new_instance(env, self, 0, nullptr, &instance);
  }
  if (status != napi_ok) {
    // A constructor that threw leaves its exception pending, and many Node-API calls refuse to run
    // in that state. It is cleared here and carried in the ModuleError, so the caller gets the
    // original exception and not a generic one.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      napi_get_and_clear_last_exception(env, &exception);
      return ModuleError::captured(env, exception);
    }
    instance = nullptr;  // no instance: wrapping below reports the failure
  }
  // The address moves into the native object, whose ownership then passes to wrap_native; neither
  // may be used here afterwards.
  auto native = std::make_unique<binding::ServerNative>(binding::ServerNative{std::move(address)});
  status = binding::wrap_native(env, instance, std::move(native));
  if (status != napi_ok)
    return ModuleError(status, std::string("Failed to initialize class `") + factory + "`");
  return instance;
}

namespace {

// The host is read before the port, so when both are bad the host's error is the one thrown.
Expected<napi_value> host_port(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, read_factory_call<2>(env, info));
  KESTA_TRY(host, binding::read_text(env, call.argv[0]));
  KESTA_TRY(port, binding::read_port(env, call.argv[1]));
  // The host is an immutable shared string, so copies of this Node share one allocation.
  redis::Centralized centralized{
      redis::Node{std::make_shared<std::string const>(std::move(host)), port}};
  return make_server(env, call.self, std::move(centralized), "hostPort");
}

// No emptiness check is added here, unlike in sentinel(); node_for in extra_where.cpp copes with a
// cluster without nodes by naming no master.
Expected<napi_value> cluster(napi_env env, napi_callback_info info) {
  KESTA_TRY(call, read_factory_call<1>(env, info));
  KESTA_TRY(nodes, binding::read_host_ports(env, call.argv[0]));
  return make_server(env, call.self, redis::Clustered{std::move(nodes)}, "cluster");
}

}  // namespace

KESTA_EXPORT(ServerStatic, hostPort, &binding::throw_or_return<&host_port>);
KESTA_EXPORT(ServerStatic, cluster, &binding::throw_or_return<&cluster>);

}  // namespace kesta::surface
