/*
 * Ties native structs to JavaScript objects and finds them again. new_bare_instance makes an empty
 * object from the constructor that registration stored, wrap_native tags it and gives it its
 * native value, and unwrap_native checks the tag before reading that value back. recognise_kesta
 * puts a one-entry cache, `last_receiver` in the environment's state, in front of that check. The
 * finalizer has to clear that entry, because the cache does not own what it points to.
 */
#include "binding/entry/native_objects.hpp"

#include "binding/entry/env_state.hpp"

namespace kesta::binding {

// Random, fixed per class: they only have to differ from every other tag.
napi_type_tag const KestaNative::kTag = {0x6b8e2f1d4c3a5b09ULL, 0x91d3e7a2b4c6f801ULL};
napi_type_tag const ServerNative::kTag = {0x2c7a9e4b1f6d3805ULL, 0xa4b8c2d6e1f37590ULL};

namespace {

template <class Native>
void finalize_native(napi_env env, void* data, void*) {
  // Takes ownership first, so the native value is freed on return, after its reference and the
  // cache entry are gone.
  std::unique_ptr<Native> owned(static_cast<Native*>(data));
  // True for KestaNative; ServerNative has no `self`, so for it this block is not compiled.
  if constexpr (requires { owned->self; }) {
    if (owned->self != nullptr) napi_delete_reference(env, owned->self);
    EnvState* const state = env_state();
    // Otherwise recognise_kesta would read `self` through a pointer to freed memory.
    if (state != nullptr && state->last_receiver == owned.get()) state->last_receiver = nullptr;
  }
}

}  // namespace

template <class Native>
napi_status wrap_native(napi_env env, napi_value object, std::unique_ptr<Native> native) {
  // Tagging an object a second time fails, so one object cannot be wrapped as two classes. On
  // either early return `native` is still owned here and is freed.
  napi_status status = napi_type_tag_object(env, object, &Native::kTag);
  if (status != napi_ok) return status;
  status = napi_wrap(env, object, native.get(), finalize_native<Native>, nullptr, nullptr);
  if (status != napi_ok) return status;
  native.release();  // owned by the object now
  return status;
}

// The message is built only on failure: this runs on every call.
template <class Native>
Expected<Native*> unwrap_native(napi_env env, napi_value object, std::string_view failure_message) {
  auto failed = [&](napi_status status) {
    return ModuleError(status, std::string(failure_message));
  };
  napi_valuetype type = napi_undefined;
  if (napi_status const status = napi_typeof(env, object, &type); status != napi_ok)
    return failed(status);
  // Refuses primitives and also functions, whose type is napi_function, before the tag is looked
  // up.
  if (type != napi_object) return failed(napi_invalid_arg);
  bool tagged = false;
  if (napi_status const status = napi_check_object_type_tag(env, object, &Native::kTag, &tagged);
      status != napi_ok)
    return failed(status);
  if (!tagged) return failed(napi_invalid_arg);
  void* data = nullptr;
  if (napi_status const status = napi_unwrap(env, object, &data); status != napi_ok)
    return failed(status);
  if (data == nullptr) return failed(napi_invalid_arg);
  return static_cast<Native*>(data);
}

// Repeated calls on one object skip the tag check. For receivers a, a, b: the first takes the full
// path and is remembered, the second matches, the third misses and replaces a. A failing step in
// the comparison counts as a miss, not as an error.
Expected<KestaNative*> recognise_kesta(napi_env env, napi_value object,
                                       std::string_view failure_message) {
  EnvState* const state = env_state();
  if (state != nullptr && state->last_receiver != nullptr) {
    // Its own reference is weak: empty once the object is collected.
    napi_value known = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, state->last_receiver->self, &known) == napi_ok &&
        known != nullptr && napi_strict_equals(env, known, object, &same) == napi_ok && same)
      return state->last_receiver;
  }
  KESTA_TRY(native, unwrap_native<KestaNative>(env, object, failure_message));
  // Only a value with a `self` may be remembered, since the comparison above goes through that
  // reference.
  if (state != nullptr && native->self != nullptr) state->last_receiver = native;
  return native;
}

// The template bodies live in this file, so other files can link only against the types listed
// here; a new native type needs its own lines.
template napi_status wrap_native(napi_env, napi_value, std::unique_ptr<KestaNative>);
template napi_status wrap_native(napi_env, napi_value, std::unique_ptr<ServerNative>);
template Expected<KestaNative*> unwrap_native(napi_env, napi_value, std::string_view);
template Expected<ServerNative*> unwrap_native(napi_env, napi_value, std::string_view);

Expected<napi_value> new_bare_instance(napi_env env, char const* class_name) {
  std::string const name(class_name);
  EnvState* const state = env_state();
  // Checked first because `at` below throws a C++ exception for a missing name.
  if (state == nullptr || !state->constructors.contains(name))
    return ModuleError(napi_invalid_arg,
                       "Failed to get constructor of class `" + name + "` in `ToNapiValue`");
  KESTA_TRY(constructor, state->constructors.at(name).value(
                             "Failed to get constructor reference of class `" + name + "`"));
  napi_value instance = nullptr;
  napi_status status = napi_ok;
  {
    // refusing_constructor reads the factory flag, so the scope covers just this one construction.
    FactoryScope factory;
    status = napi_new_instance(env, constructor, 0, nullptr, &instance);
  }
  if (status != napi_ok) return ModuleError(status, "Failed to construct class `" + name + "`");
  return instance;
}

}  // namespace kesta::binding
