// kesta/extra's cacheStats(client): what the client's cache (conn's
// `cache`) holds and has done, read at once on this thread.
#include <node_api.h>

#include <cstdint>
#include <utility>

#include "binding/entry/export_table.hpp"
#include "binding/entry/native_objects.hpp"
#include "binding/errors/module_error.hpp"
#include "redis/cache/reply_cache.hpp"

namespace kesta::surface {

namespace {

using binding::Expected;
using binding::ModuleError;

// { hits, misses, entries, bytes, evictions, invalidations }: all 0 for a
// client without a cache.
Expected<napi_value> cache_stats(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  // Goes in as the room in argv and comes back as the number of arguments really passed, so 0
  // means none was given and extra ones are ignored.
  std::size_t argc = 1;
  KESTA_NAPI(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
             "Failed to initialize napi function call.");
  constexpr char const* kRefusal = "cacheStats: argument 1 must be a Kesta object made by conn";
  napi_valuetype type = napi_undefined;
  // Each test guards the next: argc before argv[0] is looked at, and the type before
  // recognise_kesta gets the value. The refusals share one message, whichever test fails.
  if (argc == 0 || napi_typeof(env, argv[0], &type) != napi_ok || type != napi_object)
    return ModuleError(napi_invalid_arg, kRefusal);
  auto native = binding::recognise_kesta(env, argv[0], kRefusal);
  if (!native) return ModuleError(napi_invalid_arg, kRefusal);
  // Without a cache the pointer is null and stats keeps its initial values, so the caller gets an
  // object of the same shape either way.
  redis::CacheStats stats;
  if (redis::ReplyCache const* cache = native.value()->client->reply_cache())
    stats = cache->stats();
  napi_value object = nullptr;
  KESTA_NAPI(napi_create_object(env, &object), "Failed to create an object");
  std::pair<char const*, std::uint64_t> const fields[] = {
      {"hits", stats.hits},           {"misses", stats.misses},
      {"entries", stats.entries},     {"bytes", stats.bytes},
      {"evictions", stats.evictions}, {"invalidations", stats.invalidations},
  };
  for (auto const& [name, count] : fields) {
    napi_value number = nullptr;
    // Counts become JavaScript numbers, which are doubles: exact up to 2^53 (9007199254740992),
    // rounded beyond that.
    KESTA_NAPI(napi_create_double(env, static_cast<double>(count), &number),
               "Failed to create a number");
    KESTA_NAPI(napi_set_named_property(env, object, name, number), "Failed to set a property");
  }
  return object;
}

}  // namespace

KESTA_EXPORT(ExtraFunction, cacheStats, &binding::throw_or_return<&cache_stats>);

}  // namespace kesta::surface
