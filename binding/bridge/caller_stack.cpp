/*
 * Records where a JavaScript call was made and later grafts those frames onto the error it rejects
 * with. Capturing creates an Error at call time and keeps a reference to it; giving reads both
 * stack texts, keeps the heading of the rejecting error and appends the captured frames. A failure
 * while giving leaves the error's own stack in place.
 */
#include "binding/bridge/caller_stack.hpp"

#include <string>
#include <string_view>

namespace kesta::binding {

namespace {

// Reading can run a getter that throws, so a pending exception is cleared. The text is fetched in
// two calls: the first yields the length, say 5, and the second is given 6 to make room for the
// terminator.
bool read_string_property(napi_env env, napi_value object, char const* key, std::string& out) {
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, object, key, &value) != napi_ok ||
      napi_typeof(env, value, &type) != napi_ok || type != napi_string) {
    clear_pending_exception(env);
    return false;
  }
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  out.assign(length, '\0');
  return napi_get_value_string_utf8(env, value, out.data(), length + 1, &length) == napi_ok;
}

constexpr std::string_view kFrame = "\n    at ";

}  // namespace

Expected<Reference> capture_caller_stack(napi_env env) {
  napi_value message = nullptr;
  napi_value error = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "", 0, &message), "Failed to record the caller's stack");
  KESTA_NAPI(napi_create_error(env, nullptr, message, &error),
             "Failed to record the caller's stack");
  return Reference::create(env, error, "Failed to record the caller's stack");
}

void give_caller_stack(napi_env env, napi_value error, Reference const& captured) {
  napi_valuetype type = napi_undefined;
  if (error == nullptr || napi_typeof(env, error, &type) != napi_ok || type != napi_object) return;
  Expected<napi_value> holder = captured.value("Failed to read the caller's stack");
  if (!holder) return;
  std::string frames;
  std::string own;
  if (!read_string_property(env, *holder, "stack", frames) ||
      !read_string_property(env, error, "stack", own))
    return;
  std::size_t const first_frame = frames.find(kFrame);
  if (first_frame == std::string::npos) return;
  // The error's own heading (name and message, which may span lines), then
  // the caller's frames in place of its own.
  std::size_t const own_frames = own.find(kFrame);
  // Heading "TypeError: bad" with its own frames cut off, plus captured frames starting at f,
  // reads "TypeError: bad", then "at f". The captured part begins with its own line break.
  if (own_frames != std::string::npos) own.resize(own_frames);
  own.append(frames, first_frame);
  napi_value stack = nullptr;
  if (napi_create_string_utf8(env, own.data(), own.size(), &stack) == napi_ok)
    napi_set_named_property(env, error, "stack", stack);
  // Setting the property can throw too; the error must remain usable without an exception pending.
  clear_pending_exception(env);
}

}  // namespace kesta::binding
