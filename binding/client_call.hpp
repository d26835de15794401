// One command through the client, its reply coerced into a result form: the
// common body of nearly every method's task.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/module_error.hpp"
#include "binding/results.hpp"
#include "client/client.hpp"
#include "client/coerce.hpp"

namespace kesta::binding {

// Both lift overloads match a redis::Result, and overload resolution takes this one as the more
// specialized. A client error thus becomes a module error here and is never wrapped as if it were
// a value.
template <class T>
Expected<T> lift(redis::Result<T> result) {
  if (!result) return ModuleError::from_client(result.error());
  return std::move(result).value();
}

// Coercions that cannot fail return their value directly.
template <class T>
Expected<T> lift(T value) {
  // This makes a plain value and a fallible one look the same to run(), which can name its return
  // type by asking what lift makes of the coercion.
  return value;
}

// Runs `command` and coerces its reply with `coerce`.
template <class Coerce>
auto run(client::Handle client, redis::Command command, Coerce coerce)
    -> asio::awaitable<decltype(lift(coerce(std::declval<redis::Value&&>())))> {
  // Client and command are parameters taken by value, so they live in the coroutine's frame and
  // are still there when the body first runs, even if the caller's own objects are gone by then.
  auto reply = co_await client::execute(std::move(client), std::move(command));
  // A failed command ends here, so the coercion only sees replies that arrived.
  if (!reply) co_return ModuleError::from_client(reply.error());
  // The reply is moved into the coercion, which may take its buffers over instead of copying them.
  // A coercion error leaves through lift as a module error, like a failed command.
  co_return lift(coerce(std::move(reply).value()));
}

// Result forms as the command tables name them.
namespace reply {

inline redis::Status nothing(redis::Value&& value) { return client::to_nothing(std::move(value)); }
inline redis::Result<std::uint32_t> count(redis::Value&& value) {
  return client::to_count(std::move(value));
}
inline redis::Result<std::int64_t> integer(redis::Value&& value) {
  return client::to_int64(std::move(value));
}
inline redis::Result<double> number(redis::Value&& value) {
  return client::to_double(std::move(value));
}
inline redis::Result<bool> boolean(redis::Value&& value) {
  return client::to_bool(std::move(value));
}
// No redis::Result in the return type, so run() takes the plain lift overload and this step has no
// error path.
inline client::OptionalBytes optional_bytes(redis::Value&& value) {
  return client::to_bytes(std::move(value));
}

// The value changes type on its way to Text, so the error cannot travel along in the same result
// and is handed on separately.
inline redis::Result<Text> text(redis::Value&& value) {
  auto result = client::to_text(std::move(value));
  if (!result) return std::move(result).error();
  return Text(std::move(result).value());
}

inline redis::Result<OptionalText> optional_text(redis::Value&& value) {
  auto result = client::to_optional_text(std::move(value));
  if (!result) return std::move(result).error();
  // as_text runs only on a successful coercion; value() must not be reached with an error in the
  // result.
  return as_text(std::move(result).value());
}

inline redis::Result<std::optional<double>> optional_number(redis::Value&& value) {
  return client::to_optional_double(std::move(value));
}
inline redis::Result<std::optional<bool>> optional_boolean(redis::Value&& value) {
  return client::to_optional_bool(std::move(value));
}
inline client::DoublyOptionalBytes doubly_optional_bytes(redis::Value&& value) {
  return client::to_doubly_optional_bytes(std::move(value));
}
inline redis::Result<std::vector<OptionalText>> optional_text_list(redis::Value&& value) {
  auto result = client::to_optional_text_list(std::move(value));
  if (!result) return std::move(result).error();
  // The whole list is converted in one go, after the coercion has accepted it; an error returns no
  // partial list.
  return as_text(std::move(result).value());
}
inline redis::Result<std::vector<client::OptionalBytes>> bytes_list(redis::Value&& value) {
  return client::to_bytes_list(std::move(value));
}
inline redis::Result<std::vector<bool>> boolean_list(redis::Value&& value) {
  return client::to_bool_list(std::move(value));
}
inline redis::Result<std::vector<client::ScoredMember>> scored_members(redis::Value&& value) {
  return client::to_scored_members(std::move(value));
}
inline redis::Result<client::StreamReadResult> stream_read(redis::Value&& value) {
  return client::to_stream_read(std::move(value));
}

}  // namespace reply

}  // namespace kesta::binding
