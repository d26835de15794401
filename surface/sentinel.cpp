// kesta/extra's sentinel(nodes, masterName, options): a Server descriptor
// for a master (or its replicas) found through the sentinels that watch it.
// Synchronous; it throws instead of returning a Promise.
#include <node_api.h>

#include <array>
#include <string>
#include <utility>

#include "binding/convert/arguments.hpp"
#include "binding/entry/env_state.hpp"
#include "binding/entry/export_table.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"
#include "surface/conn_options.hpp"
#include "surface/server.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;

// Shared by both refusals in read_master_name, so a wrong type and unusable text give the caller
// the same message.
ModuleError invalid_name() {
  return ModuleError(napi_invalid_arg,
                     "Invalid argument `masterName`: expected a non-empty string without spaces");
}

Expected<std::string> read_master_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // The type is tested before read_text so that a number or undefined gets the `masterName`
  // message instead of a general conversion error.
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) return invalid_name();
  KESTA_TRY(name, binding::read_text(env, value));
  // It travels as one word of the +switch-master announcement.
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) return invalid_name();
  return name;
}

Expected<napi_value> sentinel(napi_env env, napi_callback_info info) {
  // Node-API fills the slots of omitted arguments with undefined, so argc needs no check:
  // sentinel(nodes) reaches read_master_name with undefined and is refused there.
  std::array<napi_value, 3> argv{};
  std::size_t argc = argv.size();
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
             "Failed to initialize napi function call.");
  // Arguments are read left to right and the first failure returns, so an empty node list is
  // reported even when the name is bad too.
  KESTA_TRY(nodes, binding::read_host_ports(env, argv[0]));
  if (nodes.empty())
    return ModuleError(napi_invalid_arg,
                       "Invalid argument `nodes`: expected at least one sentinel");
  KESTA_TRY(name, read_master_name(env, argv[1]));
  KESTA_TRY(options, read_sentinel_options(env, argv[2]));
  // Unlike hostPort and cluster, this does not take the constructor from `this`; it looks up the
  // stored `Server` reference, so the result is a plain Server and not a subclass. The contains
  // test must come before at(), which needs the entry to exist.
  binding::EnvState* const state = binding::env_state();
  char const* const class_name = binding::ServerNative::kClassName;
  if (state == nullptr || !state->constructors.contains(class_name))
    return ModuleError(napi_generic_failure, "Failed to get constructor of class `Server`");
  KESTA_TRY(constructor, state->constructors.at(class_name)
                             .value("Failed to get constructor reference of class `Server`"));
  redis::Sentinel deployment;
  deployment.nodes = std::move(nodes);
  deployment.master_name = std::move(name);
  // The role is copied while the credentials and TLS settings are moved, so options must not be
  // read after these lines.
  deployment.role = options.role;
  deployment.username = std::move(options.username);
  deployment.password = std::move(options.password);
  deployment.tls = std::move(options.tls);
  return make_server(env, constructor, std::move(deployment), "sentinel");
}

}  // namespace

KESTA_EXPORT(ExtraFunction, sentinel, &binding::throw_or_return<&sentinel>);

}  // namespace kesta::surface
