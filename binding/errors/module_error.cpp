/*
 * Carries a failure from where it happens to where JavaScript sees it. An error is built from a
 * status, a client error or a captured exception, moved up through the callers, and finally turned
 * into a value by to_js or thrown by throw_into. A captured exception is held by a reference with
 * exactly one owner, which both moving and converting respect.
 */
#include "binding/errors/module_error.hpp"

#include <array>

namespace kesta::binding {

namespace {

// Indexed by the numeric status, so the order must follow napi_status: napi_generic_failure is 9,
// and entry 9 is "GenericFailure".
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Statuses this build does not know are kept as one "unknown" value.
// Not an enumerator, so not a constant expression for every compiler.
napi_status const kUnknownStatus = static_cast<napi_status>(1024);

napi_status known(napi_status status) {
  // As unsigned, a negative value becomes a huge one, so a single comparison covers both ends.
  auto const index = static_cast<unsigned>(status);
  return index < kStatusNames.size() ? status : kUnknownStatus;
}

}  // namespace

std::string_view status_name(napi_status status) noexcept {
  auto const index = static_cast<unsigned>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

ModuleError::ModuleError(napi_status status, std::string message)
    : status_(known(status)), message_(std::move(message)) {}

ModuleError ModuleError::captured(napi_env env, napi_value exception) {
  ModuleError error(napi_pending_exception, {});
  // A count of 1 keeps the exception alive after its handle scope closes.
  if (napi_create_reference(env, exception, 1, &error.exception_) == napi_ok)
    error.exception_env_ = env;
  else
    error.exception_ = nullptr;
  return error;
}

ModuleError ModuleError::task_failure(std::string message) {
  return ModuleError(napi_generic_failure, std::move(message));
}

ModuleError ModuleError::from_client(redis::Error const& error) {
  ModuleError made = task_failure(error.message());
  using redis::ErrorKind;
  // For other kinds `address_` stays empty, and to_js then adds no `address` property.
  if (error.kind == ErrorKind::Io || error.kind == ErrorKind::Timeout ||
      error.kind == ErrorKind::Cluster)
    made.address_ = error.address;
  return made;
}

ModuleError::ModuleError(ModuleError&& other) noexcept
    : status_(other.status_),
      message_(std::move(other.message_)),
      address_(std::move(other.address_)),
      exception_env_(std::exchange(other.exception_env_, nullptr)),
      exception_(std::exchange(other.exception_, nullptr)) {}

ModuleError& ModuleError::operator=(ModuleError&& other) noexcept {
  if (this != &other) {
    // The reference held so far must go before it is overwritten, or it would leak; the self check
    // keeps an object from deleting what it is about to keep.
    if (exception_ != nullptr) napi_delete_reference(exception_env_, exception_);
    status_ = other.status_;
    message_ = std::move(other.message_);
    address_ = std::move(other.address_);
    exception_env_ = std::exchange(other.exception_env_, nullptr);
    exception_ = std::exchange(other.exception_, nullptr);
  }
  return *this;
}

ModuleError::~ModuleError() {
  // Captured exceptions only exist on the JavaScript thread, where they are
  // made and thrown again.
  if (exception_ != nullptr) napi_delete_reference(exception_env_, exception_);
}

napi_value ModuleError::to_js(napi_env env) {
  if (exception_ != nullptr) {
    napi_value value = nullptr;
    // Read before the reference is deleted; from then on the handle keeps the value alive. If
    // nothing comes back, an Error is built below.
    napi_get_reference_value(exception_env_, exception_, &value);
    napi_delete_reference(exception_env_, exception_);
    exception_ = nullptr;
    if (value != nullptr) return value;
  }
  // Explicit lengths: a NUL inside a message must survive.
  std::string_view const name = status_name(status_);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, message_.data(), message_.size(), &message);
  napi_create_error(env, code, message, &error);
  if (!address_.empty() && error != nullptr) {
    napi_value address = nullptr;
    napi_create_string_utf8(env, address_.data(), address_.size(), &address);
    napi_set_named_property(env, error, "address", address);
  }
  return error;
}

void ModuleError::throw_into(napi_env env) {
  // The exception is already pending in `env` and reaches JavaScript by itself, so nothing is
  // thrown over it.
  if (status_ == napi_pending_exception && exception_ == nullptr) return;
  napi_value value = to_js(env);
  if (value != nullptr) napi_throw(env, value);
}

void clear_pending_exception(napi_env env) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    // Fetching the exception is what clears it; the value itself is dropped.
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace kesta::binding
