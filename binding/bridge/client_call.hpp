// One command through the client, its reply coerced into a result form: the
// common body of nearly every method's task.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter/client.hpp"
#include "adapter/coerce.hpp"
#include "binding/convert/results.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

template <class T>
Expected<T> lift(redis::Result<T> result) {
  if (!result) return ModuleError::from_client(result.error());
  return std::move(result).value();
}

// Coercions that cannot fail return their value directly.
template <class T>
Expected<T> lift(T value) {
  return value;
}

// Runs `command` and coerces its reply with `coerce`.
template <class Coerce>
auto run(adapter::Handle client, redis::Command command, Coerce coerce)
    -> asio::awaitable<decltype(lift(coerce(std::declval<redis::Value&&>())))> {
  auto reply = co_await adapter::execute(std::move(client), std::move(command));
  if (!reply) co_return ModuleError::from_client(reply.error());
  co_return lift(coerce(std::move(reply).value()));
}

}  // namespace kesta::binding
