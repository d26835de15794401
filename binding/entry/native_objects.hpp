// The native values behind the add-on's JavaScript objects, wrapped with a
// type tag so that an object the add-on did not make (or made for another
// class) is refused before its native data is ever read.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "adapter/client.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/config.hpp"

namespace kesta::binding {

// Behind every Kesta object: one count on its client, and the object's own
// reference, weak until calls count on it: a call holds its receiver with
// a count instead of a reference of its own.
struct KestaNative {
  static constexpr char const* kClassName = "Kesta";
  static napi_type_tag const kTag;
  adapter::Handle client;
  napi_ref self = nullptr;
  bool call_stack = false;  // conn's callStack: each call records its caller's stack
  // Where conn was asked to connect, and its database: what an observer of
  // the calls is told.
  redis::ServerAddress server;
  std::uint8_t database = 0;
};

// Behind every Server object: its descriptor, never changed after creation.
struct ServerNative {
  static constexpr char const* kClassName = "Server";
  static napi_type_tag const kTag;
  redis::ServerAddress address;
};

// Tags `object` and hands `native` to it; the object's finalizer frees it.
template <class Native>
napi_status wrap_native(napi_env env, napi_value object, std::unique_ptr<Native> native);

// The native value of an object tagged as Native, or `failure_message` with
// InvalidArg (or the status of a failing Node-API call).
template <class Native>
Expected<Native*> unwrap_native(napi_env env, napi_value object, std::string_view failure_message);

// The Kesta object that `object` is, or `failure_message` as unwrap_native
// gives it.
Expected<KestaNative*> recognise_kesta(napi_env env, napi_value object,
                                       std::string_view failure_message);

// Constructs a bare instance of one of the add-on's classes through this
// environment's constructor registry, letting the refusing constructor
// through. Messages as conn's delivery needs them.
Expected<napi_value> new_bare_instance(napi_env env, char const* class_name);

}  // namespace kesta::binding
