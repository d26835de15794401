/*
 * Makes, reads and releases strong Node-API references, each tied to the thread it was made on.
 * create() makes a reference of its own and count_on() adds a count to somebody else's; counted_
 * keeps the difference, and both releases read it to choose between unref alone and unref followed
 * by delete. reset() accepts a foreign thread and ignores failed calls, while release_or_fault()
 * faults on either.
 */
#include "binding/bridge/reference.hpp"

#include "binding/entry/env_state.hpp"
#include "binding/errors/fault.hpp"

namespace kesta::binding {

Expected<Reference> Reference::create(napi_env env, napi_value value,
                                      std::string_view failure_message) {
  napi_ref ref = nullptr;
  // The initial count of 1 makes the reference strong; at 0 the value could be collected.
  KESTA_NAPI(napi_create_reference(env, value, 1, &ref), std::string(failure_message));
  return Reference(env, ref, false);
}

Expected<Reference> Reference::count_on(napi_env env, napi_ref shared,
                                        std::string_view failure_message) {
  uint32_t count = 0;
  KESTA_NAPI(napi_reference_ref(env, shared, &count), std::string(failure_message));
  return Reference(env, shared, true);
}

Expected<napi_value> Reference::value(std::string failure_message) const {
  napi_value result = nullptr;
  KESTA_NAPI(napi_get_reference_value(env_, ref_, &result), std::move(failure_message));
  if (result == nullptr) return ModuleError(napi_generic_failure, std::move(failure_message));
  return result;
}

void Reference::reset() noexcept {
  // Emptying the field first makes a second release, such as the destructor's after an explicit
  // reset, do nothing.
  napi_ref const ref = std::exchange(ref_, nullptr);
  if (ref == nullptr) return;
  if (owner_ == std::this_thread::get_id()) {
    uint32_t count = 0;
    napi_reference_unref(env_, ref, &count);
    if (!counted_) napi_delete_reference(env_, ref);
  } else if (!counted_) {
    hand_to_release_channel(owner_, ref);
  }
  // A count dropped off its thread is left in place: the object then lives
  // until its environment ends. Calls never drop theirs there: they are
  // settled or abandoned on the JavaScript thread.
}

void Reference::release_or_fault() noexcept {
  napi_ref const ref = std::exchange(ref_, nullptr);
  if (ref == nullptr) return;
  if (owner_ != std::this_thread::get_id()) fault("reference released off its JavaScript thread");
  uint32_t count = 0;
  if (napi_reference_unref(env_, ref, &count) != napi_ok)
    fault("failed to unref a receiver reference");
  if (counted_) return;
  if (napi_delete_reference(env_, ref) != napi_ok) fault("failed to delete a receiver reference");
}

}  // namespace kesta::binding
