// Making a Server descriptor around an address.
#pragma once

#include <node_api.h>

#include "binding/errors/module_error.hpp"
#include "redis/config.hpp"

namespace kesta::surface {

// An instance of the constructor `self` (Server or a subclass) holding
// `address`; `factory` names the caller in errors.
binding::Expected<napi_value> make_server(napi_env env, napi_value self,
                                          redis::ServerAddress address, char const* factory);

}  // namespace kesta::surface
