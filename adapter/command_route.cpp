/*
 * Routes a command given as words. run_command looks up its name in the client's command table,
 * and learn asks COMMAND INFO when it is not there. route sends at once outside a cluster; inside
 * one, slot_of finds the slot of the keys, and the command goes out through send_one or, when it
 * has no slot and its policy asks for it, to every master through fan_out. Each step moves `done`
 * on to the next, and callbacks hold the client handle so the client lives until they run.
 */
#include "adapter/command_route.hpp"

#include <atomic>
#include <map>
#include <memory>

#include "redis/blocking/policy.hpp"
#include "redis/cluster/slots_reply.hpp"
#include "redis/commands/key_finder.hpp"
#include "redis/commands/reply_combiner.hpp"
#include "redis/wire/request.hpp"

namespace kesta::client {

namespace {

using redis::CommandInfo;
using redis::CommandTraits;
using redis::Error;
using redis::Result;
using redis::Value;

// A call built here holds one command, yet execute_raw answers with a list of replies, so callers
// read its front element or pass the list to whole_reply.
redis::RawCall one_call(Words const& words, std::optional<std::uint16_t> slot, bool read_only) {
  redis::RawCall call;
  call.add(words);
  call.slot = slot;
  call.read_only = read_only;
  return call;
}

using redis::whole_reply;

using InfoHandler = redis::UniqueFunction<void(Result<std::shared_ptr<CommandInfo const>>)>;

// The table entry of `name` (a container's, for a container), asked once.
void learn(Handle const& client, std::string const& name, InfoHandler done) {
  // Lower-cased so that GET and get share one entry; the server is sent the name as given.
  std::string key = redis::lower_ascii(name);
  // A found entry may hold a null pointer: the name was asked before and the server gave no usable
  // description.
  if (auto known = client->command_table().find(key)) return done(std::move(*known));
  // One refusal stands for the whole client, so later unknown names fail here without another
  // round trip.
  if (auto refused = client->command_table().refusal())
    return done(Error{redis::ErrorKind::Unknown, std::move(*refused)});
  client->execute_raw(
      one_call({"COMMAND", "INFO", name}, std::nullopt, true),
      [client, key = std::move(key), done = std::move(done)](
          Result<std::vector<Value>> outcome) mutable {
        // Recorded before whole_reply consumes the outcome. Only an error frame counts as a
        // refusal; when the request itself fails nothing is stored, and the next call asks again.
        if (outcome && !outcome.value().empty() && outcome.value().front().is_error())
          client->command_table().refuse(outcome.value().front().bytes);
        Result<Value> reply = whole_reply(std::move(outcome));
        if (!reply) return done(std::move(reply).error());
        // Stays null when the list is empty or its entry cannot be parsed. The null is stored too,
        // which keeps the same name from being asked again.
        std::shared_ptr<CommandInfo const> info;
        Value const& list = reply.value();
        if (!list.elements.empty()) {
          if (auto parsed = redis::parse_command_info(list.elements.front()))
            info = std::make_shared<CommandInfo const>(std::move(*parsed));
        }
        client->command_table().store(key, info);
        done(std::move(info));
      });
}

// The caller's command, as its table entry says. A blocking one never runs
// on the connection the client's other calls share; without the table (an
// ACL without COMMAND), Redis's own blocking commands are known by name.
redis::RawCall command_call(Words const& args, std::optional<std::uint16_t> slot,
                            CommandTraits const& traits) {
  redis::RawCall call = one_call(args, slot, traits.readonly);
  bool const flagged = traits.known ? traits.blocking : redis::blocking_by_name(args.front());
  call.isolated = redis::runs_on_blocking_connection(args, flagged);
  return call;
}

void send_one(Handle const& client, Words const& args, std::optional<std::uint16_t> slot,
              CommandTraits const& traits, redis::ReplyHandler done) {
  client->execute_whole(command_call(args, slot, traits), std::move(done));
}

// Collects the replies of one command sent to every master.
struct FanOut {
  FanOut(std::size_t count, redis::ResponsePolicy policy, redis::ReplyHandler done)
      : replies(count), remaining(count), policy(policy), done(std::move(done)) {}
  // Sized once for all masters and not resized while replies arrive, so each callback can write
  // its own element without a lock.
  std::vector<redis::NodeReply> replies;
  // Masters that have still to answer; the callback that takes it to zero completes the call.
  std::atomic<std::size_t> remaining;
  redis::ResponsePolicy policy;
  redis::ReplyHandler done;
};

// Sends `args` to every master, each reached through a slot it serves,
// once CLUSTER SLOTS has named them.
void fan_out(Handle const& client, Words args, CommandTraits traits, redis::ReplyHandler done) {
  client->execute_raw(
      one_call({"CLUSTER", "SLOTS"}, std::nullopt, true),
      [client, args = std::move(args), traits, done = std::move(done)](
          Result<std::vector<Value>> outcome) mutable {
        Result<Value> reply = whole_reply(std::move(outcome));
        if (!reply) return done(std::move(reply).error());
        auto ranges = redis::parse_cluster_slots(reply.value(), redis::Node{});
        if (!ranges) return done(std::move(ranges).error());
        std::map<std::string, std::uint16_t> masters;  // address -> a slot it serves
        // A master can serve several ranges, and try_emplace keeps the first: ranges 0-100 and
        // 200-300 at one address leave a single entry with slot 0, so the command reaches that
        // master once.
        for (redis::SlotRange const& range : ranges.value())
          masters.try_emplace(redis::node_address(range.master), range.first);
        if (masters.empty()) return done(Error{redis::ErrorKind::Cluster, "No master is known."});
        // The total is fixed before the first send, so an early reply cannot finish the call.
        // traits.info is not null here, since route calls fan_out only for a policy read from it.
        auto join = std::make_shared<FanOut>(masters.size(), traits.info->response_policy,
                                             std::move(done));
        std::size_t i = 0;
        for (auto const& [address, slot] : masters) {
          // Written before the send, because the callback may run on another thread as soon as the
          // call is out.
          join->replies[i].address = address;
          client->execute_raw(command_call(args, slot, traits),
                              [join, i](Result<std::vector<Value>> outcome) {
                                redis::NodeReply& mine = join->replies[i];
                                if (!outcome) {
                                  // One failed master does not end the call; its error takes the
                                  // place of its reply and combine_replies weighs it under the
                                  // policy.
                                  mine.reply = std::move(outcome).error();
                                } else if (outcome.value().empty()) {
                                  mine.reply = redis::server_error("");
                                } else {
                                  mine.reply = std::move(outcome.value().front());
                                }
                                // fetch_sub returns the value before the subtraction: with three
                                // masters the callbacks see 3, 2 and 1, and only the one that sees
                                // 1 continues. The acquire-release order makes the replies written
                                // by the others visible to it.
                                if (join->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1)
                                  return;
                                join->done(
                                    redis::combine_replies(join->policy, std::move(join->replies)));
                              });
          ++i;
        }
      });
}

Result<std::optional<std::uint16_t>> slot_of_keys(std::vector<std::string_view> const& keys) {
  redis::SlotChoice choice = redis::choose_slot(keys);
  // Keys in different slots end as an error here, before the caller's command has been sent.
  if (choice.conflict) {
    return Error{redis::ErrorKind::Cluster,
                 redis::cross_slot_details(choice.conflict->first, choice.conflict->second)};
  }
  return choice.slot;
}

}  // namespace

Error table_refused(std::string_view why) {
  return Error{redis::ErrorKind::Cluster,
               "The server refused COMMAND INFO (" + std::string(why) +
                   "), so the keys of this command cannot be learnt; routing it in a cluster "
                   "needs the ACL permission +command|info."};
}

void command_traits(Handle const& client, Words const& args, TraitsHandler done) {
  // Copied because args is only a reference and may be gone when the table entry arrives. For a
  // plain command this is simply its first argument.
  std::string sub = args.size() > 1 ? args[1] : std::string();
  learn(client, args.front(),
        [client, sub = std::move(sub), done = std::move(done)](
            Result<std::shared_ptr<CommandInfo const>> info) mutable {
          if (!info) {
            // Refused (an ACL without COMMAND): nothing is known, so nothing
            // counts as read-only.
            if (client->command_table().refusal()) return done(CommandTraits{});
            return done(std::move(info).error());
          }
          done(redis::traits_of(info.value().get(), sub));
        });
}

void slot_of(Handle const& client, Words const& args, CommandTraits const& traits,
             SlotHandler done) {
  // Without a table entry the key positions are unknown, and the answer is no slot rather than an
  // error.
  if (traits.info == nullptr) return done(std::optional<std::uint16_t>{});
  redis::FoundKeys found = redis::find_keys(*traits.info, args);
  std::vector<std::string_view> keys;
  for (std::size_t at : found.positions) keys.push_back(args[at]);
  // `done` may run here, before slot_of returns. The views in `keys` point into args and are used
  // up by slot_of_keys first.
  if (found.complete) return done(slot_of_keys(keys));
  Words ask{"COMMAND", "GETKEYS"};
  // The whole command follows the two words, so GET k is asked as COMMAND GETKEYS GET k.
  ask.insert(ask.end(), args.begin(), args.end());
  client->execute_raw(
      one_call(ask, std::nullopt, true),
      [args, done = std::move(done)](Result<std::vector<Value>> outcome) mutable {
        Result<Value> reply = whole_reply(std::move(outcome));
        // No keys at all is an error reply too; then the command is keyless
        // as far as anyone can tell.
        if (!reply) return done(std::optional<std::uint16_t>{});
        std::vector<std::string_view> keys;
        for (Value const& key : reply.value().elements) {
          // These views point into `reply`, which lives until slot_of_keys has read them.
          if (key.is_string()) keys.push_back(key.bytes);
        }
        done(slot_of_keys(keys));
      });
}

namespace {

// Sends `args` where the table entry `info` (null: not known) says.
void route(Handle const& client, Words const& args, CommandInfo const* info,
           redis::ReplyHandler done) {
  CommandTraits const traits =
      redis::traits_of(info, args.size() > 1 ? std::string_view(args[1]) : std::string_view());
  // Outside a cluster the keys do not matter, so no slot is worked out and a refused table does
  // not stop the command.
  if (!client->clustered()) {
    return send_one(client, args, std::nullopt, traits, std::move(done));
  }
  // Without the table the keys cannot be found, so the call fails rather than go to an arbitrary
  // node. A name the server merely does not describe passes on and is sent without a slot.
  if (info == nullptr && client->command_table().refusal())
    return done(table_refused(*client->command_table().refusal()));
  slot_of(client, args, traits,
          [client, args, traits, done = std::move(done)](
              Result<std::optional<std::uint16_t>> slot) mutable {
            if (!slot) return done(std::move(slot).error());
            auto const policy =
                traits.info ? traits.info->request_policy : redis::RequestPolicy::Default;
            bool const everywhere = policy == redis::RequestPolicy::AllShards ||
                                    policy == redis::RequestPolicy::AllNodes;
            // A slot takes precedence over the policy: only a command without one, such as DBSIZE,
            // is sent to all masters.
            if (!slot.value() && everywhere)
              return fan_out(client, std::move(args), traits, std::move(done));
            send_one(client, args, slot.value(), traits, std::move(done));
          });
}

}  // namespace

// args must hold at least the command name, as front() is read at once.
void run_command(Handle const& client, Words const& args, redis::ReplyHandler done) {
  // Known already, the common case: routed at once, the words not copied.
  if (auto known = client->command_table().find(redis::lower_ascii(args.front())))
    return route(client, args, known->get(), std::move(done));
  learn(client, args.front(),
        [client, args, done = std::move(done)](
            Result<std::shared_ptr<CommandInfo const>> info) mutable {
          // Refused by the server (an ACL without COMMAND): nothing is known.
          if (!info && !client->command_table().refusal()) return done(std::move(info).error());
          // After a refusal a null entry is passed: route still sends the command outside a
          // cluster and answers with table_refused inside one.
          route(client, args, info ? info.value().get() : nullptr, std::move(done));
        });
}

}  // namespace kesta::client
