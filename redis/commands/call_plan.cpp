#include "redis/commands/call_plan.hpp"

#include "redis/blocking/policy.hpp"
#include "redis/commands/key_finder.hpp"

namespace kesta::redis {

CallPlan::CallPlan(std::vector<Words> commands, bool transaction, bool clustered)
    : commands_(std::move(commands)), transaction_(transaction), clustered_(clustered) {
  names_.reserve(commands_.size());
  for (Words const& words : commands_) names_.push_back(lower_ascii(words.front()));
  if (clustered_) asked_keys_.resize(commands_.size());
}

namespace {

std::string_view sub_of(Words const& words) {
  return words.size() > 1 ? std::string_view(words[1]) : std::string_view();
}

// The slot every key so far shares; a conflict is kept once found.
struct SlotJoin {
  std::optional<std::uint16_t> slot;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> conflict;

  void add(std::vector<std::string_view> const& keys) {
    if (conflict) return;
    SlotChoice choice = choose_slot(keys);
    if (choice.conflict) {
      conflict = choice.conflict;
    } else if (choice.slot) {
      if (slot && *slot != *choice.slot) {
        conflict.emplace(*slot, *choice.slot);
      } else {
        slot = choice.slot;
      }
    }
  }
};

}  // namespace

CallPlan::Step CallPlan::next(CommandTable const& table) const {
  std::optional<std::string> const refusal = table.refusal();
  // Every name this call needs that the table has not been asked for, in one
  // question. The walk is a loop: a list of a million commands is no deeper
  // than one.
  if (!refusal) {
    AskInfo ask;
    std::unordered_set<std::string> seen;
    unknown_names(table, ask.names, seen);
    if (!ask.names.empty()) return ask;
  }

  Route route;
  route.read_only = true;
  SlotJoin slots;
  AskKeys need;
  std::optional<ResponsePolicy> everywhere;
  for (std::size_t at = 0; at < commands_.size(); ++at) {
    Words const& words = commands_[at];
    std::shared_ptr<CommandInfo const> entry;
    if (!refusal) entry = table.find(names_[at]).value_or(nullptr);
    CommandTraits const traits = traits_of(entry.get(), sub_of(words));
    // Unknown (or not to be asked): nothing counts as read-only.
    route.read_only = route.read_only && traits.readonly;
    if (!transaction_) {
      bool const flagged = traits.known ? traits.blocking : blocking_by_name(words.front());
      route.isolated = runs_on_blocking_connection(words, flagged);
    }
    if (!clustered_) continue;
    if (refusal && entry == nullptr) return Refuse{table_refused(*refusal)};
    if (traits.info == nullptr) continue;
    std::vector<std::string_view> keys;
    if (asked_keys_[at]) {
      for (std::string const& key : *asked_keys_[at]) keys.push_back(key);
    } else {
      FoundKeys found = find_keys(*traits.info, words);
      if (!found.complete) {
        need.commands.push_back(at);
        continue;
      }
      for (std::size_t position : found.positions) keys.push_back(words[position]);
    }
    slots.add(keys);
    RequestPolicy const policy = traits.info->request_policy;
    if (!transaction_ && (policy == RequestPolicy::AllShards || policy == RequestPolicy::AllNodes))
      everywhere = traits.info->response_policy;
  }
  if (!need.commands.empty()) return need;
  if (slots.conflict)
    return Refuse{Error{ErrorKind::Cluster,
                        cross_slot_details(slots.conflict->first, slots.conflict->second)}};
  route.slot = slots.slot;
  if (!route.slot && everywhere) route.fan_out = everywhere;
  return route;
}

void CallPlan::unknown_names(CommandTable const& table, std::vector<std::string>& names,
                             std::unordered_set<std::string>& seen) const {
  for (std::size_t at = 0; at < commands_.size(); ++at) {
    std::string const& key = names_[at];
    if (seen.contains(key) || table.find(key)) continue;
    seen.insert(key);
    names.push_back(commands_[at].front());
  }
}

void CallPlan::keys_learnt(std::size_t at, Value const& reply) {
  std::vector<std::string> keys;
  for (Value const& key : reply.elements) {
    if (key.is_string()) keys.push_back(key.bytes);
  }
  asked_keys_.at(at) = std::move(keys);
}

void learn_command_info(CommandTable& table, std::vector<std::string> const& names,
                        std::vector<Value> const& replies) {
  if (!replies.empty() && replies.front().is_error()) {
    table.refuse(replies.front().bytes);
    return;
  }
  Value const* list = replies.empty() ? nullptr : &replies.front();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::shared_ptr<CommandInfo const> info;
    if (list != nullptr && i < list->elements.size()) {
      if (auto parsed = parse_command_info(list->elements[i]))
        info = std::make_shared<CommandInfo const>(std::move(*parsed));
    }
    table.store(lower_ascii(names[i]), std::move(info));
  }
}

Error table_refused(std::string_view why) {
  return Error{ErrorKind::Cluster,
               "The server refused COMMAND INFO (" + std::string(why) +
                   "), so the keys of this command cannot be learnt; routing it in a cluster "
                   "needs the ACL permission +command|info."};
}

}  // namespace kesta::redis
