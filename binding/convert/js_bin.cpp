/*
 * Checks a scalar argument once and writes it into a command later. Reading settles the kind and
 * keeps the JavaScript handle; only a number's value is taken out at that point. Appending then
 * dispatches on the kind and fetches string or byte contents directly from the JavaScript value.
 * The handle must therefore still be valid when the command is built. A string that cannot be read
 * is recorded on the command as a refusal, since appending returns nothing.
 */
#include "binding/convert/js_bin.hpp"

#include <string>
#include <string_view>

#include "binding/convert/value_types.hpp"
#include "redis/text/number.hpp"

namespace kesta::binding {

namespace {

constexpr char const* kBinUnion =
    "Value is non of these types `Number`, `String`, `Buffer`, `Uint8Array`, ";

bool is_buffer(napi_env env, napi_value value) {
  bool result = false;
  return napi_is_buffer(env, value, &result) == napi_ok && result;
}

// Other typed arrays, such as Int8Array, give false, and so does a failed query.
bool is_uint8_array(napi_env env, napi_value value) {
  bool typed = false;
  if (napi_is_typedarray(env, value, &typed) != napi_ok || !typed) return false;
  napi_typedarray_type kind = napi_int8_array;
  std::size_t length = 0;
  if (napi_get_typedarray_info(env, value, &kind, &length, nullptr, nullptr, nullptr) != napi_ok)
    return false;
  return kind == napi_uint8_array;
}

// The bytes of a Buffer or Uint8Array as they are now.
std::string_view bytes_now(napi_env env, napi_value value, JsBin::Kind kind) {
  // The view points into memory owned by JavaScript, so it must be used before any script can run
  // again. A failed query or a null data pointer gives an empty view.
  void* data = nullptr;
  std::size_t length = 0;
  if (kind == JsBin::Kind::Buffer) {
    if (napi_get_buffer_info(env, value, &data, &length) != napi_ok) return {};
  } else {
    napi_typedarray_type type = napi_uint8_array;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok)
      return {};
  }
  if (data == nullptr) return {};
  return std::string_view(static_cast<char const*>(data), length);
}

void put(redis::Command& command, std::string_view bytes, bool is_key) {
  if (is_key) {
    command.key(bytes);
  } else {
    command.arg(bytes);
  }
}

void append_string(napi_env env, napi_value value, redis::Command& command, bool is_key) {
  // Most keys and values are short: one pass into a stack buffer. A string
  // that fills it may have been cut, and is written again in place.
  char shortcut[128];
  std::size_t length = 0;
  // Node-API cuts at a whole character and reserves one byte for the terminator, so a cut string
  // can stop up to three bytes short of 127. Lengths 124 to 127 are therefore ambiguous and take
  // the long path; 123 or less is surely complete.
  if (napi_get_value_string_utf8(env, value, shortcut, sizeof shortcut, &length) == napi_ok &&
      length + 4 < sizeof shortcut) {
    put(command, std::string_view(shortcut, length), is_key);
    return;
  }
  // With no buffer, the call gives the full UTF-8 length without the terminator, which sizes the
  // argument below.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    command.refuse(redis::Error{redis::ErrorKind::Unknown, "Failed to read utf8 string"});
    command.arg(std::string_view());
    return;
  }
  bool whole = false;
  command.arg_in_place(
      length,
      [&](char* to) {
        std::size_t written = 0;
        // The size passed to Node-API includes the terminator, hence length + 1; the destination
        // must have room for that extra byte. Comparing written with length catches a short write.
        whole = napi_get_value_string_utf8(env, value, to, length + 1, &written) == napi_ok &&
                written == length;
      },
      is_key);
  // The argument is already in the command by now, so a failed write is reported by refusing the
  // command. This relies on the callback having run before arg_in_place returns.
  if (!whole) command.refuse(redis::Error{redis::ErrorKind::Unknown, "Failed to read utf8 string"});
}

}  // namespace

// A number is formatted from the value saved at reading, while bytes are fetched now, so a change
// made to the array in between would show.
void JsBin::append_to(redis::Command& command, bool is_key) const {
  switch (kind_) {
    case Kind::Number: {
      return put(command, redis::text::format_number(number_), is_key);
    }
    case Kind::String:
      return append_string(env_, value_, command, is_key);
    case Kind::Buffer:
    case Kind::Uint8Array: {
      return put(command, bytes_now(env_, value_, kind_), is_key);
    }
  }
}

// The kinds in the order read_bin tries them.
Expected<JsBin> read_js_bin(napi_env env, napi_value value) {
  napi_valuetype const type = type_of(env, value);
  // The first match wins. A number whose value cannot be read falls through to the later tests and
  // ends in the refusal.
  if (type == napi_number) {
    double number = 0;
    if (napi_get_value_double(env, value, &number) == napi_ok)
      return JsBin(env, value, JsBin::Kind::Number, number);
  }
  if (type == napi_string) return JsBin(env, value, JsBin::Kind::String, 0);
  if (is_buffer(env, value)) return JsBin(env, value, JsBin::Kind::Buffer, 0);
  if (is_uint8_array(env, value)) return JsBin(env, value, JsBin::Kind::Uint8Array, 0);
  clear_pending_exception(env);
  return ModuleError(napi_invalid_arg, kBinUnion);
}

}  // namespace kesta::binding
