/*
 * Builds a table with one callback per entry of kKestaMethods at compile time, each instantiated
 * with its index so that its rejection can name its method. A failed receiver check is thrown at
 * the caller, while a call that passes it gets a Promise that is already rejected.
 */
#include "binding/not_implemented.hpp"

#include <string>
#include <utility>

#include "binding/export_table.hpp"
#include "binding/promise_bridge.hpp"

namespace kesta::binding {

namespace {

Expected<napi_value> reject_unbuilt(napi_env env, napi_callback_info info, std::string_view name) {
  // Runs before the Promise is created, so a failure here leaves no deferred unsettled.
  KESTA_TRY(call, begin_kesta_call<0>(env, info));
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  KESTA_NAPI(napi_create_promise(env, &deferred, &promise), "");
  ModuleError error(napi_generic_failure, "`" + std::string(name) + "` is not implemented yet");
  napi_reject_deferred(env, deferred, error.to_js(env));
  return promise;
}

template <std::size_t Index>
napi_value unbuilt(napi_env env, napi_callback_info info) {
  Expected<napi_value> promise = reject_unbuilt(env, info, kKestaMethods[Index]);
  if (!promise) {
    promise.error().throw_into(env);
    return nullptr;
  }
  return *promise;
}

template <std::size_t... I>
constexpr std::array<napi_callback, sizeof...(I)> unbuilt_table(std::index_sequence<I...>) {
  return {&unbuilt<I>...};
}

constexpr auto kUnbuilt = unbuilt_table(std::make_index_sequence<kKestaMethods.size()>{});

}  // namespace

// An index past the table makes at() throw std::out_of_range.
napi_callback not_implemented_method(std::size_t index) { return kUnbuilt.at(index); }

}  // namespace kesta::binding
