// What the add-on exports. The order of the JavaScript properties is fixed
// here. Each export is a callback with C linkage that the file implementing
// it defines with KESTA_EXPORT; one that nobody defines fails the link.
#pragma once

#include <node_api.h>

// Kesta.prototype's methods, in the order they are defined.
#define KESTA_KESTA_METHODS(X) \
  X(hmset)                     \
  X(hset)                      \
  X(smismember)                \
  X(xack)                      \
  X(xadd)                      \
  X(xaddLi)                    \
  X(xnext)                     \
  X(del)                       \
  X(exist)                     \
  X(zrem)                      \
  X(expire)                    \
  X(fcall)                     \
  X(fcallR)                    \
  X(get)                       \
  X(getB)                      \
  X(hdel)                      \
  X(hexist)                    \
  X(hget)                      \
  X(hgetB)                     \
  X(hincrby)                   \
  X(hmget)                     \
  X(hmgetB)                    \
  X(quit)                      \
  X(sadd)                      \
  X(smembers)                  \
  X(xdel)                      \
  X(zscore)                    \
  X(fbin)                      \
  X(fbinR)                     \
  X(fbool)                     \
  X(fboolR)                    \
  X(fnum)                      \
  X(fnumR)                     \
  X(fstr)                      \
  X(fstrR)                     \
  X(fnload)                    \
  X(hincr)                     \
  X(set)                       \
  X(setex)                     \
  X(zincr)                     \
  X(zincrby)                   \
  X(zadd)                      \
  X(zaddNx)                    \
  X(zaddXx)                    \
  X(zrangebyscoreWithscore)    \
  X(zrangebyscore)             \
  X(zrevrangebyscoreWithscore) \
  X(zrevrangebyscore)

// Server's static factories, in the order they are defined.
#define KESTA_SERVER_STATICS(X) \
  X(cluster)                    \
  X(hostPort)

// Functions set directly on the exports object, in order.
#define KESTA_FUNCTIONS(X) X(conn)

// The functions of the second entry point (`kesta/extra`): set on an object
// the exports object holds under a symbol, so that the three names above stay
// the only ones it has. Each takes a Kesta object (or what conn takes) first.
#define KESTA_EXTRA_FUNCTIONS(X) \
  X(command)                     \
  X(commandB)                    \
  X(transaction)                 \
  X(subscriberOpen)              \
  X(subscriberTake)              \
  X(subscriberHold)              \
  X(subscriberChange)            \
  X(subscriberRelease)           \
  X(sentinel)                    \
  X(nodeRead)                    \
  X(clustered)                   \
  X(keyPrefix)                   \
  X(where)                       \
  X(cacheStats)

#define KESTA_EXPORT_SYMBOL(kind, name) kesta_##kind##_##name

// Hidden, so that a callback nobody defines is an error when the add-on is
// linked, not an unresolved symbol when the host loads it.
#define KESTA_EXPORT_LINKAGE extern "C" __attribute__((visibility("hidden")))

#define KESTA_DECLARE_KESTA_METHOD(name) \
  KESTA_EXPORT_LINKAGE napi_callback const KESTA_EXPORT_SYMBOL(KestaMethod, name);
#define KESTA_DECLARE_SERVER_STATIC(name) \
  KESTA_EXPORT_LINKAGE napi_callback const KESTA_EXPORT_SYMBOL(ServerStatic, name);
#define KESTA_DECLARE_FUNCTION(name) \
  KESTA_EXPORT_LINKAGE napi_callback const KESTA_EXPORT_SYMBOL(Function, name);
#define KESTA_DECLARE_EXTRA_FUNCTION(name) \
  KESTA_EXPORT_LINKAGE napi_callback const KESTA_EXPORT_SYMBOL(ExtraFunction, name);

KESTA_KESTA_METHODS(KESTA_DECLARE_KESTA_METHOD)
KESTA_SERVER_STATICS(KESTA_DECLARE_SERVER_STATIC)
KESTA_FUNCTIONS(KESTA_DECLARE_FUNCTION)
KESTA_EXTRA_FUNCTIONS(KESTA_DECLARE_EXTRA_FUNCTION)

// The symbol (Symbol.for) under which the exports object holds the extra
// functions; extra.js reads it.
#define KESTA_EXTRA_SYMBOL "kesta.extra"

// Defines one export; use at namespace scope. `kind` is KestaMethod,
// ServerStatic, Function or ExtraFunction.
#define KESTA_EXPORT(kind, name, ...) \
  KESTA_EXPORT_LINKAGE napi_callback const KESTA_EXPORT_SYMBOL(kind, name) = __VA_ARGS__
