#include "redis/commands/call_plan.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "redis/blocking/policy.hpp"
#include "redis/command.hpp"
#include "redis/commands/key_finder.hpp"

namespace kesta::redis {

CallPlan::CallPlan(std::vector<Words> commands, bool transaction, bool clustered,
                   std::string_view key_prefix)
    : commands_(std::move(commands)),
      transaction_(transaction),
      clustered_(clustered),
      key_prefix_(key_prefix) {
  if (clustered_ || !key_prefix_.empty()) asked_keys_.resize(commands_.size());
}

namespace {

std::string_view sub_of(Words const& words) {
  return words.size() > 1 ? std::string_view(words[1]) : std::string_view();
}

// Where one command's keys are: `keys` take the prefix and decide the slot;
// `patterns` (SORT's BY and GET) name keys, so they take the prefix only;
// `channels` decide the slot only.
struct KeyPlaces {
  std::vector<std::size_t> keys;
  std::vector<std::size_t> patterns;
  std::vector<std::size_t> channels;
};

KeyPlaces from_found(FoundKeys const& found) {
  KeyPlaces places;
  for (std::size_t at : found.positions) {
    bool const channel =
        std::find(found.not_keys.begin(), found.not_keys.end(), at) != found.not_keys.end();
    (channel ? places.channels : places.keys).push_back(at);
  }
  return places;
}

// The places of the keys COMMAND GETKEYS named: each the first word after
// the name, not taken yet, that is that key.
KeyPlaces from_names(Words const& words, std::vector<std::string> const& keys) {
  KeyPlaces places;
  std::vector<bool> taken(words.size(), false);
  for (std::string const& key : keys) {
    for (std::size_t at = 1; at < words.size(); ++at) {
      if (taken[at] || words[at] != key) continue;
      taken[at] = true;
      places.keys.push_back(at);
      break;
    }
  }
  std::sort(places.keys.begin(), places.keys.end());
  return places;
}

bool same_word(std::string_view word, std::string_view upper) {
  return lower_ascii(word) == lower_ascii(upper);
}

// SORT key [BY pattern] [LIMIT offset count] [GET pattern ...] [ASC|DESC]
// [ALPHA] [STORE destination], read by its grammar: its patterns name keys
// too, which no table says.
KeyPlaces sort_places(Words const& words) {
  KeyPlaces places;
  if (words.size() > 1) places.keys.push_back(1);
  for (std::size_t at = 2; at < words.size(); ++at) {
    std::string_view const word = words[at];
    bool const has_next = at + 1 < words.size();
    if (same_word(word, "LIMIT")) {
      at += 2;
    } else if (same_word(word, "BY") && has_next) {
      ++at;
      if (!same_word(words[at], "nosort")) places.patterns.push_back(at);
    } else if (same_word(word, "GET") && has_next) {
      ++at;
      if (words[at] != "#") places.patterns.push_back(at);
    } else if (same_word(word, "STORE") && has_next) {
      places.keys.push_back(++at);
    }
  }
  return places;
}

bool is_sort(std::string const& name) { return name == "sort" || name == "sort_ro"; }

// The table's key for a command: its name in lower case.
std::string name_of(Words const& words) { return lower_ascii(words.front()); }

// Whether the command runs on a blocking connection, its arguments seen in
// place: most commands have few, and the check runs for every call.
bool isolated(Words const& words, bool flagged) {
  constexpr std::size_t kInPlace = 16;
  if (words.empty() || words.size() > kInPlace + 1)
    return runs_on_blocking_connection(words, flagged);
  std::array<std::string_view, kInPlace> args;
  for (std::size_t at = 1; at < words.size(); ++at) args[at - 1] = words[at];
  return runs_on_blocking_connection(words.front(), std::span(args.data(), words.size() - 1),
                                     flagged);
}

// The slot every key so far shares; a conflict is kept once found.
struct SlotJoin {
  std::optional<std::uint16_t> slot;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> conflict;

  void add(std::string_view key) {
    if (conflict) return;
    std::uint16_t const mine = key_slot(key);
    if (slot && *slot != mine) {
      conflict.emplace(*slot, mine);
    } else {
      slot = mine;
    }
  }
};

}  // namespace

CallPlan::Step CallPlan::next(CommandTable const& table) {
  if (routed_) return *routed_;
  std::optional<std::string> const refusal = table.refusal();
  // Every name this call needs that the table has not been asked for, in one
  // question. The walks are loops: a list of a million commands is no deeper
  // than one.
  // Each command's entry, looked up once; a name never asked is missing.
  // A call of one command, the usual one, keeps its entry without a list.
  std::shared_ptr<CommandInfo const> only;
  std::vector<std::shared_ptr<CommandInfo const>> many(commands_.size() > 1 ? commands_.size() : 0);
  auto const entry_of = [&](std::size_t at) -> std::shared_ptr<CommandInfo const>& {
    return many.empty() ? only : many[at];
  };
  if (!refusal) {
    AskInfo ask;
    std::unordered_set<std::string> seen;
    for (std::size_t at = 0; at < commands_.size(); ++at) {
      std::string name = name_of(commands_[at]);
      if (auto found = table.find(name)) {
        entry_of(at) = std::move(*found);
      } else if (seen.insert(std::move(name)).second) {
        ask.names.push_back(commands_[at].front());
      }
    }
    if (!ask.names.empty()) return ask;
  }

  bool const prefixing = !key_prefix_.empty() && !prefixed_;
  bool const placing = clustered_ || prefixing;
  Route route;
  route.read_only = true;
  AskKeys need;
  std::optional<ResponsePolicy> everywhere;
  // By command, where its keys are (only while they are needed).
  std::vector<KeyPlaces> places(placing ? commands_.size() : 0);
  for (std::size_t at = 0; at < commands_.size(); ++at) {
    Words const& words = commands_[at];
    std::shared_ptr<CommandInfo const> const& entry = entry_of(at);
    CommandTraits const traits = traits_of(entry.get(), sub_of(words));
    // Unknown (or not to be asked): nothing counts as read-only.
    route.read_only = route.read_only && traits.readonly;
    if (!transaction_) {
      bool const flagged = traits.known ? traits.blocking : blocking_by_name(words.front());
      route.isolated = isolated(words, flagged);
    }
    if (!placing) continue;
    if (refusal && entry == nullptr) return Refuse{table_refused(*refusal, prefixing)};
    if (traits.info == nullptr) continue;
    RequestPolicy const policy = traits.info->request_policy;
    if (!transaction_ && (policy == RequestPolicy::AllShards || policy == RequestPolicy::AllNodes))
      everywhere = traits.info->response_policy;
    if (asked_keys_[at]) {
      places[at] = from_names(words, *asked_keys_[at]);
    } else if (prefixing && is_sort(name_of(words))) {
      places[at] = sort_places(words);
    } else {
      FoundKeys found = find_keys(*traits.info, words);
      if (!found.complete) {
        need.commands.push_back(at);
        continue;
      }
      places[at] = from_found(found);
    }
  }
  if (!need.commands.empty()) return need;
  if (!placing) return route;

  if (prefixing) {
    for (std::size_t at = 0; at < commands_.size(); ++at) {
      for (auto const* list : {&places[at].keys, &places[at].patterns}) {
        for (std::size_t position : *list) commands_[at][position].insert(0, key_prefix_);
      }
    }
    prefixed_ = true;
  }
  if (clustered_) {
    SlotJoin slots;
    for (std::size_t at = 0; at < commands_.size(); ++at) {
      for (auto const* list : {&places[at].keys, &places[at].channels}) {
        for (std::size_t position : *list) slots.add(commands_[at][position]);
      }
    }
    if (slots.conflict)
      return Refuse{Error{ErrorKind::Cluster,
                          cross_slot_details(slots.conflict->first, slots.conflict->second)}};
    route.slot = slots.slot;
    if (!route.slot && everywhere) route.fan_out = everywhere;
  }
  if (prefixed_) routed_ = route;
  return route;
}

void CallPlan::unknown_names(CommandTable const& table, std::vector<std::string>& names,
                             std::unordered_set<std::string>& seen) const {
  for (std::size_t at = 0; at < commands_.size(); ++at) {
    std::string key = name_of(commands_[at]);
    if (seen.contains(key) || table.find(key)) continue;
    seen.insert(std::move(key));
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

Error table_refused(std::string_view why, bool for_prefix) {
  return Error{for_prefix ? ErrorKind::Unknown : ErrorKind::Cluster,
               "The server refused COMMAND INFO (" + std::string(why) +
                   "), so the keys of this command cannot be learnt; " +
                   (for_prefix ? "a key prefix" : "routing it in a cluster") +
                   " needs the ACL permission +command|info."};
}

}  // namespace kesta::redis
