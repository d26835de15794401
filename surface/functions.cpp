// Server-side functions: fnload and the ten call methods (fcall, fstr, fnum,
// fbool, fbin, each also read-only through FCALL_RO with a trailing R). The
// call methods differ only in the command word and the result form.
#include <cstdint>
#include <optional>

#include "binding/bridge/client_call.hpp"
#include "binding/bridge/promise_bridge.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/entry/export_table.hpp"
#include "forms/command_args.hpp"

namespace kesta::surface {

namespace {

using binding::read_bin;
using binding::read_bin_list;
using forms::Bin;
using forms::BinList;
using redis::Command;

// fnload(code: Bin) -> FUNCTION LOAD REPLACE code -> text: the library name
Command fnload(Bin const& code) {
  Command command("FUNCTION");
  command.arg("LOAD").arg("REPLACE").arg(forms::to_text(code));
  return command;
}

enum class Access { ReadWrite, ReadOnly };

// FCALL|FCALL_RO name numkeys key... arg...; every key is marked, so the
// last one routes.
template <Access A>
Command call(Bin const& name, BinList const& keys, BinList const& args) {
  Command command(A == Access::ReadWrite ? "FCALL" : "FCALL_RO");
  command.arg(forms::to_text(name)).arg(static_cast<std::int64_t>(keys.size()));
  for (auto const& key : keys) forms::key(command, key);
  forms::args(command, args);
  return command;
}

// The callback of a call method: (name: Bin, keys: Bin[], args: Bin[]).
template <Access A, auto Coerce>
constexpr napi_callback kCall =
    &binding::kesta_command<&call<A>, Coerce, read_bin, read_bin_list, read_bin_list>;

}  // namespace

KESTA_EXPORT(KestaMethod, fnload, &binding::kesta_command<&fnload, adapter::to_text, read_bin>);
// result form: nothing
KESTA_EXPORT(KestaMethod, fcall, kCall<Access::ReadWrite, adapter::to_nothing>);
KESTA_EXPORT(KestaMethod, fcallR, kCall<Access::ReadOnly, adapter::to_nothing>);
// optional text
KESTA_EXPORT(KestaMethod, fstr, kCall<Access::ReadWrite, adapter::to_optional_text>);
KESTA_EXPORT(KestaMethod, fstrR, kCall<Access::ReadOnly, adapter::to_optional_text>);
// optional double
KESTA_EXPORT(KestaMethod, fnum, kCall<Access::ReadWrite, adapter::to_optional_double>);
KESTA_EXPORT(KestaMethod, fnumR, kCall<Access::ReadOnly, adapter::to_optional_double>);
// optional boolean
KESTA_EXPORT(KestaMethod, fbool, kCall<Access::ReadWrite, adapter::to_optional_bool>);
KESTA_EXPORT(KestaMethod, fboolR, kCall<Access::ReadOnly, adapter::to_optional_bool>);
// doubly optional bytes
KESTA_EXPORT(KestaMethod, fbin, kCall<Access::ReadWrite, adapter::to_doubly_optional_bytes>);
KESTA_EXPORT(KestaMethod, fbinR, kCall<Access::ReadOnly, adapter::to_doubly_optional_bytes>);

}  // namespace kesta::surface
