// The sixth argument of conn: connection options read into plain values on
// the JavaScript thread, then laid over the client's defaults.
#pragma once

#include <node_api.h>

#include <functional>
#include <optional>
#include <vector>

#include "binding/errors/module_error.hpp"
#include "redis/config.hpp"

namespace kesta::surface {

// What the options given set in the client's configuration, in the order
// of the keys' table (conn_options.cpp), which holds each key's reader and
// its default.
struct ConnOptions {
  using Edit = std::function<void(redis::Config&)>;
  std::vector<Edit> edits;
  bool call_stack = false;  // callStack: read by conn itself

  void apply_to(redis::Config& config) const;
};

// undefined (or absent) gives none, and the client keeps today's defaults
// exactly. Anything else must be a plain object of known keys, each of the
// right type; otherwise the error (InvalidArg) names the key.
binding::Expected<std::optional<ConnOptions>> read_conn_options(napi_env env, napi_value value);

// The third argument of kesta/extra's sentinel(): the sentinels' own login
// and TLS, and which node to serve. Unknown keys and bad values throw
// InvalidArg naming the key.
struct SentinelOptions {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<redis::TlsConfig> tls;
  redis::SentinelRole role = redis::SentinelRole::Master;
};
binding::Expected<SentinelOptions> read_sentinel_options(napi_env env, napi_value value);

}  // namespace kesta::surface
