// Any command given as its words: what the server's command table says of
// it (asked once per name per client), where it goes in a cluster (its
// keys' slot, every master, or one), and its reply kept whole.
#pragma once

#include <string>
#include <vector>

#include "adapter/client.hpp"
#include "redis/commands/command_table.hpp"
#include "redis/unique_function.hpp"

namespace kesta::client {

using Words = std::vector<std::string>;
using TraitsHandler = redis::UniqueFunction<void(redis::Result<redis::CommandTraits>)>;

// What the table says of the command `args` calls (its flags, its entry
// for key positions), learnt first when the client has not asked yet. A
// server that refuses COMMAND INFO gives traits that are not known.
// `traits.info` stays valid while the client lives.
void command_traits(Handle const& client, Words const& args, TraitsHandler done);

// Sends `args` routed by the table. The reply as the server sent it; an
// error frame as the whole reply fails the call, one inside an array stays.
void run_command(Handle const& client, Words const& args, redis::ReplyHandler done);

// The slot of the keys of `args` in a cluster, from `traits`: none for a
// keyless command, an error for keys in two slots or keys nobody can tell.
// Asks COMMAND GETKEYS where the table's specifications are incomplete.
using SlotHandler = redis::UniqueFunction<void(redis::Result<std::optional<std::uint16_t>>)>;
void slot_of(Handle const& client, Words const& args, redis::CommandTraits const& traits,
             SlotHandler done);

// The Cluster-kind refusal for a command whose keys cannot be learnt.
redis::Error table_refused(std::string_view why);

}  // namespace kesta::client
