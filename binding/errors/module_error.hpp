// The one error type of the add-on: a Node-API status, a message and maybe a
// JavaScript exception captured on the way. Everything that fails in the
// add-on becomes one of these before it reaches JavaScript.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <utility>

#include "redis/error.hpp"
#include "redis/result.hpp"

namespace kesta::binding {

// Node-API's name for a status: "InvalidArg", "GenericFailure", ...
std::string_view status_name(napi_status status) noexcept;

class ModuleError {
 public:
  ModuleError(napi_status status, std::string message);
  // Keeps the exception value itself; it is what JavaScript will see.
  static ModuleError captured(napi_env env, napi_value exception);
  // A failure inside a task: GenericFailure, the text unchanged.
  static ModuleError task_failure(std::string message);
  // A Redis client failure: GenericFailure, "<label>: <details>".
  static ModuleError from_client(redis::Error const& error);

  ModuleError(ModuleError&& other) noexcept;
  ModuleError& operator=(ModuleError&& other) noexcept;
  ModuleError(ModuleError const&) = delete;
  ModuleError& operator=(ModuleError const&) = delete;
  ~ModuleError();

  napi_status status() const noexcept { return status_; }
  std::string const& message() const noexcept { return message_; }
  // The node an input/output, timeout or cluster error concerns; becomes
  // the Error's own `address`. Empty: none.
  std::string const& address() const noexcept { return address_; }

  // The JavaScript value: the captured exception, or an Error with an own
  // `code`. Consumes the captured exception.
  napi_value to_js(napi_env env);
  // Throws into JavaScript, unless the status says an exception is pending.
  void throw_into(napi_env env);

 private:
  napi_status status_;
  std::string message_;
  std::string address_;
  napi_env exception_env_ = nullptr;
  napi_ref exception_ = nullptr;
};

// A value or a module error, the return type of every Node-API step.
template <class T>
using Expected = redis::Result<T, ModuleError>;

using redis::Done;
using Checked = Expected<Done>;

// Drops a JavaScript exception left pending by a Node-API call whose
// failure the caller handles itself (a throwing getter, say).
void clear_pending_exception(napi_env env) noexcept;

// The value type of an Expected.
template <class T>
struct expected_value;
template <class T>
struct expected_value<Expected<T>> {
  using type = T;
};

// The Node-API callback around `Start`: its value, or nothing with its error
// thrown. Every export is one of these.
template <Expected<napi_value> (*Start)(napi_env, napi_callback_info)>
napi_value throw_or_return(napi_env env, napi_callback_info info) {
  Expected<napi_value> result = Start(env, info);
  if (!result) {
    result.error().throw_into(env);
    return nullptr;
  }
  return *result;
}

}  // namespace kesta::binding

// Returns the module error from the enclosing function when a Node-API call
// fails; the status of the call is kept.
#define KESTA_NAPI(call, message)                                                               \
  do {                                                                                          \
    napi_status kesta_status_ = (call);                                                         \
    if (kesta_status_ != napi_ok) return ::kesta::binding::ModuleError(kesta_status_, message); \
  } while (false)

// Unpacks an Expected into `target`, or returns its error.
#define KESTA_TRY(target, expr)                                          \
  auto&& kesta_try_##target = (expr);                                    \
  if (!kesta_try_##target) return std::move(kesta_try_##target).error(); \
  auto target = std::move(kesta_try_##target).value()
