// Server-side functions: fnload and the ten call methods (fcall, fstr, fnum,
// fbool, fbin, each also read-only through FCALL_RO with a trailing R). The
// call methods differ only in the command word and the result form.
#include <cstdint>
#include <optional>

#include "binding/arguments.hpp"
#include "binding/client_call.hpp"
#include "binding/export_table.hpp"
#include "binding/promise_bridge.hpp"
#include "src/map/command_args.hpp"

namespace kesta::lib {

namespace {

using binding::Task;
using binding::read_bin;
using binding::read_bin_list;
using client::Handle;
using map::Bin;
using map::BinList;
using redis::Command;
namespace reply = binding::reply;

// fnload(code: Bin) -> FUNCTION LOAD REPLACE code -> text: the library name
Task<binding::Text> fnload(Handle client, Bin code) {
  Command command("FUNCTION");
  command.arg("LOAD").arg("REPLACE").arg(map::to_text(code));
  co_return co_await binding::run(std::move(client), std::move(command), reply::text);
}

enum class Access { ReadWrite, ReadOnly };

// FCALL|FCALL_RO name numkeys key... arg...; every key is marked, so the
// last one routes.
template <Access A, auto Coerce>
auto call(Handle client, Bin name, BinList keys, BinList args)
    -> asio::awaitable<decltype(binding::lift(Coerce(std::declval<redis::Value&&>())))> {
  Command command(A == Access::ReadWrite ? "FCALL" : "FCALL_RO");
  command.arg(map::to_text(name)).arg(static_cast<std::int64_t>(keys.size()));
  for (auto const& key : keys) map::key(command, key);
  map::args(command, args);
  co_return co_await binding::run(std::move(client), std::move(command), Coerce);
}

constexpr auto kName = read_bin;
constexpr auto kKeys = read_bin_list;
constexpr auto kArgs = read_bin_list;

}  // namespace

KESTA_EXPORT(KestaMethod, "fnload", &binding::kesta_method<&fnload, read_bin>);
// (name: Bin, keys: Bin[], args: Bin[]) -> nothing
KESTA_EXPORT(KestaMethod, "fcall",
             &binding::kesta_method<&call<Access::ReadWrite, reply::nothing>, kName, kKeys, kArgs>);
KESTA_EXPORT(KestaMethod, "fcallR",
             &binding::kesta_method<&call<Access::ReadOnly, reply::nothing>, kName, kKeys, kArgs>);
// -> optional text
KESTA_EXPORT(KestaMethod, "fstr",
             &binding::kesta_method<&call<Access::ReadWrite, reply::optional_text>, kName, kKeys,
                                    kArgs>);
KESTA_EXPORT(KestaMethod, "fstrR",
             &binding::kesta_method<&call<Access::ReadOnly, reply::optional_text>, kName, kKeys,
                                    kArgs>);
// -> optional double
KESTA_EXPORT(KestaMethod, "fnum",
             &binding::kesta_method<&call<Access::ReadWrite, reply::optional_number>, kName, kKeys,
                                    kArgs>);
KESTA_EXPORT(KestaMethod, "fnumR",
             &binding::kesta_method<&call<Access::ReadOnly, reply::optional_number>, kName, kKeys,
                                    kArgs>);
// -> optional boolean
KESTA_EXPORT(KestaMethod, "fbool",
             &binding::kesta_method<&call<Access::ReadWrite, reply::optional_boolean>, kName, kKeys,
                                    kArgs>);
KESTA_EXPORT(KestaMethod, "fboolR",
             &binding::kesta_method<&call<Access::ReadOnly, reply::optional_boolean>, kName, kKeys,
                                    kArgs>);
// -> doubly optional bytes
KESTA_EXPORT(KestaMethod, "fbin",
             &binding::kesta_method<&call<Access::ReadWrite, reply::doubly_optional_bytes>, kName,
                                    kKeys, kArgs>);
KESTA_EXPORT(KestaMethod, "fbinR",
             &binding::kesta_method<&call<Access::ReadOnly, reply::doubly_optional_bytes>, kName,
                                    kKeys, kArgs>);

}  // namespace kesta::lib
