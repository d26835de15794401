/*
 * Turns entries of a COMMAND INFO reply into CommandInfo values: flags, key positions, tips, key
 * specifications and subcommands. parse_command_info reads an entry by position and hands the
 * nested parts to the helpers, calling itself for subcommands. The helpers accept null and fall
 * back to defaults, so an absent field does not reject the entry; only a bad outer shape or name
 * does. Names are stored in lower case, which the lookup in subcommand() depends on.
 */
#include "redis/commands/command_info.hpp"

#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

// A map in RESP3, a flat array of names and values in RESP2.
Value const* field(Value const& map, std::string_view name) {
  if (map.type != Type::Map && map.type != Type::Array) return nullptr;
  // Steps over name and value pairs; a trailing name without a value is ignored.
  for (std::size_t i = 0; i + 1 < map.elements.size(); i += 2) {
    Value const& key = map.elements[i];
    if (key.is_string() && key.bytes == name) return &map.elements[i + 1];
  }
  return nullptr;
}

Value const* field_or_null(Value const* map, std::string_view name) {
  return map == nullptr ? nullptr : field(*map, name);
}

// The fallback covers a missing value, a type that is neither integer nor string, and text that
// does not parse.
std::int64_t integer_of(Value const* value, std::int64_t fallback = 0) {
  if (value == nullptr) return fallback;
  if (value->type == Type::Integer) return value->integer;
  if (value->is_string()) return text::parse_int64(value->bytes).value_or(fallback);
  return fallback;
}

// The view points into the Value, which must outlive it. Null gives an empty view, which matches
// none of the type names compared below.
std::string_view text_of(Value const* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->bytes)
                                                : std::string_view();
}

// Only the list's items are folded, so `word` must be given in lower case.
bool has_word(Value const* list, std::string_view word) {
  if (list == nullptr) return false;
  for (Value const& item : list->elements) {
    if (item.is_string() && lower_ascii(item.bytes) == word) return true;
  }
  return false;
}

// A missing or unrecognised type leaves spec.begin at its default, and the detail is then not
// read.
void parse_begin(Value const* begin, KeySpec& spec) {
  std::string_view const type = text_of(field_or_null(begin, "type"));
  Value const* detail = field_or_null(begin, "spec");
  if (type == "index") {
    spec.begin = KeySpec::Begin::Index;
    spec.index = integer_of(field_or_null(detail, "index"));
  } else if (type == "keyword") {
    spec.begin = KeySpec::Begin::Keyword;
    spec.keyword = std::string(text_of(field_or_null(detail, "keyword")));
    spec.startfrom = integer_of(field_or_null(detail, "startfrom"));
  }
}

void parse_find(Value const* find, KeySpec& spec) {
  std::string_view const type = text_of(field_or_null(find, "type"));
  Value const* detail = field_or_null(find, "spec");
  if (type == "range") {
    spec.find = KeySpec::Find::Range;
    spec.lastkey = integer_of(field_or_null(detail, "lastkey"));
    // A missing step reads as 1, whereas a missing lastkey or limit reads as 0.
    spec.keystep = integer_of(field_or_null(detail, "keystep"), 1);
    spec.limit = integer_of(field_or_null(detail, "limit"));
  } else if (type == "keynum") {
    spec.find = KeySpec::Find::KeyNum;
    spec.keynumidx = integer_of(field_or_null(detail, "keynumidx"));
    // Unlike keynumidx, a missing firstkey defaults to 1, as does the step.
    spec.firstkey = integer_of(field_or_null(detail, "firstkey"), 1);
    spec.keystep = integer_of(field_or_null(detail, "keystep"), 1);
  }
}

// Missing flags read as false, and a missing search section leaves its half of the spec at the
// defaults.
KeySpec parse_key_spec(Value const& map) {
  KeySpec spec;
  Value const* flags = field(map, "flags");
  spec.not_key = has_word(flags, "not_key");
  spec.incomplete = has_word(flags, "incomplete");
  parse_begin(field(map, "begin_search"), spec);
  parse_find(field(map, "find_keys"), spec);
  return spec;
}

void parse_tips(Value const& tips, CommandInfo& info) {
  static constexpr std::pair<std::string_view, RequestPolicy> kRequests[] = {
      {"all_shards", RequestPolicy::AllShards},
      {"all_nodes", RequestPolicy::AllNodes},
      {"multi_shard", RequestPolicy::MultiShard},
      {"special", RequestPolicy::Special},
  };
  static constexpr std::pair<std::string_view, ResponsePolicy> kResponses[] = {
      {"one_succeeded", ResponsePolicy::OneSucceeded},
      {"all_succeeded", ResponsePolicy::AllSucceeded},
      {"agg_logical_and", ResponsePolicy::AggLogicalAnd},
      {"agg_logical_or", ResponsePolicy::AggLogicalOr},
      {"agg_min", ResponsePolicy::AggMin},
      {"agg_max", ResponsePolicy::AggMax},
      {"agg_sum", ResponsePolicy::AggSum},
      {"special", ResponsePolicy::Special},
  };
  for (Value const& tip : tips.elements) {
    if (!tip.is_string()) continue;
    // The lowered copy is a named local because `view` points into it for the rest of the
    // iteration.
    std::string const text = lower_ascii(tip.bytes);
    std::string_view view(text);
    if (view.starts_with("request_policy:")) {
      // 15 is the length of "request_policy:", so "request_policy:all_shards" leaves "all_shards".
      // A word not in the table leaves the policy unchanged, and if the tip is repeated the last
      // recognised one wins.
      view.remove_prefix(15);
      for (auto const& [word, policy] : kRequests)
        if (view == word) info.request_policy = policy;
    } else if (view == "nondeterministic_output") {
      info.nondeterministic_output = true;
    } else if (view.starts_with("response_policy:")) {
      view.remove_prefix(16);
      for (auto const& [word, policy] : kResponses)
        if (view == word) info.response_policy = policy;
    }
  }
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Changes only A to Z, whatever the locale; other bytes, UTF-8 included, pass through.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Subcommands are matched by full name: "GET" on an entry named "config" looks for "config|get".
// The pointer refers into `subcommands`, so it holds only while that vector is left unchanged.
CommandInfo const* CommandInfo::subcommand(std::string_view sub) const noexcept {
  std::string const full = name + "|" + lower_ascii(sub);
  for (CommandInfo const& candidate : subcommands) {
    if (candidate.name == full) return &candidate;
  }
  return nullptr;
}

std::optional<CommandInfo> parse_command_info(Value const& entry) {
  // The six leading elements are required, since e[0] to e[5] are indexed below without further
  // checks; a null reply for an unknown command ends here too.
  if (entry.type != Type::Array || entry.elements.size() < 6) return std::nullopt;
  std::vector<Value> const& e = entry.elements;
  if (!e[0].is_string()) return std::nullopt;
  CommandInfo info;
  info.name = lower_ascii(e[0].bytes);
  info.readonly = has_word(&e[2], "readonly");
  info.blocking = has_word(&e[2], "blocking");
  info.write = has_word(&e[2], "write");
  info.movablekeys = has_word(&e[2], "movablekeys");
  info.first_key = integer_of(&e[3]);
  info.last_key = integer_of(&e[4]);
  info.key_step = integer_of(&e[5]);
  // Tips, key specifications and subcommands are each read only if the entry is long enough, so a
  // shorter reply still yields the flags and the first, last and step positions.
  if (e.size() > 7) parse_tips(e[7], info);
  if (e.size() > 8) {
    for (Value const& spec : e[8].elements) info.key_specs.push_back(parse_key_spec(spec));
  }
  if (e.size() > 9) {
    for (Value const& sub : e[9].elements) {
      // A malformed subcommand is dropped without rejecting its parent.
      if (auto parsed = parse_command_info(sub)) info.subcommands.push_back(std::move(*parsed));
    }
  }
  return info;
}

}  // namespace kesta::redis
