// What the add-on exports, filled by static initializers in the files that
// implement each export and read by every registration. The order of the
// JavaScript properties is fixed here, not by the (unspecified) order in
// which translation units initialise.
#pragma once

#include <node_api.h>

#include <array>
#include <string_view>

namespace kesta::binding {

// Kesta.prototype's methods, in the order they are defined.
inline constexpr std::array<std::string_view, 48> kKestaMethods = {
    "hmset",
    "hset",
    "smismember",
    "xack",
    "xadd",
    "xaddLi",
    "xnext",
    "del",
    "exist",
    "zrem",
    "expire",
    "fcall",
    "fcallR",
    "get",
    "getB",
    "hdel",
    "hexist",
    "hget",
    "hgetB",
    "hincrby",
    "hmget",
    "hmgetB",
    "quit",
    "sadd",
    "smembers",
    "xdel",
    "zscore",
    "fbin",
    "fbinR",
    "fbool",
    "fboolR",
    "fnum",
    "fnumR",
    "fstr",
    "fstrR",
    "fnload",
    "hincr",
    "set",
    "setex",
    "zincr",
    "zincrby",
    "zadd",
    "zaddNx",
    "zaddXx",
    "zrangebyscoreWithscore",
    "zrangebyscore",
    "zrevrangebyscoreWithscore",
    "zrevrangebyscore",
};

// Server's static factories, in the order they are defined.
inline constexpr std::array<std::string_view, 2> kServerStatics = {"cluster", "hostPort"};

// Functions set directly on the exports object, in order.
inline constexpr std::array<std::string_view, 1> kFunctions = {"conn"};

enum class ExportKind { KestaMethod, ServerStatic, Function };

// Static initializers record an export's callback under its name.
struct ExportRegistration {
  ExportRegistration(ExportKind kind, std::string_view name, napi_callback callback);
};

// The callback recorded for a name, or null.
napi_callback find_export(ExportKind kind, std::string_view name);

}  // namespace kesta::binding

#define KESTA_EXPORT_CONCAT_(a, b) a##b
#define KESTA_EXPORT_CONCAT(a, b) KESTA_EXPORT_CONCAT_(a, b)
// Records one export; use at namespace scope.
#define KESTA_EXPORT(kind, name, ...)                                                             \
  static ::kesta::binding::ExportRegistration const KESTA_EXPORT_CONCAT(kesta_export_, __LINE__)( \
      ::kesta::binding::ExportKind::kind, name, __VA_ARGS__)
