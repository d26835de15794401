/*
 * Collects a call's arguments, checks the first one, then takes the reference on the Kesta object
 * and records the caller's stack. The order matters: a refused argument returns before any
 * reference is taken. The first step that fails ends the call with its error.
 */
#include "surface/extra_call.hpp"

#include <string>

#include "binding/bridge/promise_bridge.hpp"

namespace kesta::surface {

binding::Expected<ExtraCall> begin_extra_call(napi_env env, napi_callback_info info,
                                              char const* name) {
  ExtraCall call;
  std::size_t argc = call.inline_argv.size();
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, call.inline_argv.data(), nullptr, nullptr),
             "Failed to initialize napi function call.");
  // napi_get_cb_info reports the full count even when it copies fewer: with 10 arguments argc
  // becomes 10 but only 8 fit, so a second read puts all 10 in more_argv, which argv() then
  // prefers.
  if (argc > call.inline_argv.size()) {
    call.more_argv.resize(argc);
    KESTA_NAPI(napi_get_cb_info(env, info, &argc, call.more_argv.data(), nullptr, nullptr),
               "Failed to initialize napi function call.");
  }
  call.argc = argc;
  // Spelt out only when it is needed: most calls are fine.
  auto const refusal = [name] {
    return binding::ModuleError(
        napi_invalid_arg, std::string(name) + ": argument 1 must be a Kesta object made by conn");
  };
  napi_valuetype type = napi_undefined;
  if (argc == 0 || napi_typeof(env, call.argv()[0], &type) != napi_ok || type != napi_object)
    return refusal();
  auto native = binding::recognise_kesta(env, call.argv()[0], {});
  if (!native) return refusal();
  call.native = native.value();
  if (call.native->self != nullptr) {
    KESTA_TRY(counted,
              binding::Reference::count_on(env, call.native->self, "failed to create napi ref"));
    call.receiver = std::move(counted);
  } else {
    KESTA_TRY(receiver, binding::hold_receiver(env, call.argv()[0]));
    call.receiver = std::move(receiver);
  }
  KESTA_TRY(stack, binding::record_caller_stack(env, *call.native));
  call.caller_stack = std::move(stack);
  return call;
}

}  // namespace kesta::surface
