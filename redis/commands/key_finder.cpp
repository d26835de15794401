/*
 * Turns a command's table entry and its arguments into the positions of its keys, and a list of
 * keys into one cluster slot. find_keys prefers the key specifications: each is resolved to a
 * start, then to a range or a counted run, and its positions are appended to one FoundKeys that
 * all of them share. The older first/last/step fields serve only when there are no specifications.
 * Positions count the command name as 0, so 0 is never reported. choose_slot works apart from
 * this, on key texts its caller supplies.
 */
#include "redis/commands/key_finder.hpp"

#include <string_view>

#include "redis/command.hpp"
#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

using Args = std::vector<std::string>;

// Where the keys of `spec` start; none when its keyword is absent.
std::optional<std::int64_t> begin_of(KeySpec const& spec, Args const& args) {
  auto const argc = static_cast<std::int64_t>(args.size());
  if (spec.begin == KeySpec::Begin::Index) {
    // A negative index counts from the end: with 5 arguments, -1 gives 4. The result may lie
    // outside the call; the later steps drop such positions.
    return spec.index >= 0 ? spec.index : argc + spec.index;
  }
  // Keyword: searched from `startfrom`, backwards when it is negative.
  std::string const keyword = lower_ascii(spec.keyword);
  if (spec.startfrom >= 0) {
    for (std::int64_t i = spec.startfrom; i < argc; ++i) {
      if (lower_ascii(args[static_cast<std::size_t>(i)]) == keyword) return i + 1;
    }
  } else {
    // With 6 arguments and a `startfrom` of -2 the search begins at 4 and goes down to 1, so the
    // command name is not matched.
    for (std::int64_t i = argc + spec.startfrom; i >= 1; --i) {
      if (lower_ascii(args[static_cast<std::size_t>(i)]) == keyword) return i + 1;
    }
  }
  return std::nullopt;
}

void add_range(std::int64_t first, std::int64_t last, std::int64_t step, Args const& args,
               FoundKeys& found) {
  auto const argc = static_cast<std::int64_t>(args.size());
  // A step of 0 would never advance the loop below.
  if (step <= 0) step = 1;
  for (std::int64_t i = first; i <= last && i < argc; i += step) {
    if (i >= 1) found.positions.push_back(static_cast<std::size_t>(i));
  }
}

void follow_range(KeySpec const& spec, Args const& args, FoundKeys& found);

void follow_spec(KeySpec const& spec, Args const& args, FoundKeys& found) {
  // follow_range only appends, so everything past this mark came from this spec and can be copied
  // to `not_keys` as well.
  std::size_t const before = found.positions.size();
  follow_range(spec, args, found);
  if (spec.not_key) {
    found.not_keys.insert(found.not_keys.end(),
                          found.positions.begin() + static_cast<std::ptrdiff_t>(before),
                          found.positions.end());
  }
}

void follow_range(KeySpec const& spec, Args const& args, FoundKeys& found) {
  if (spec.incomplete || spec.begin == KeySpec::Begin::Unknown ||
      spec.find == KeySpec::Find::Unknown) {
    found.complete = false;
    return;
  }
  auto const start = begin_of(spec, args);
  // An absent keyword means the call does not use that optional part: it adds no keys, and
  // `complete` stays as it was.
  if (!start) return;
  auto const argc = static_cast<std::int64_t>(args.size());
  if (spec.find == KeySpec::Find::Range) {
    std::int64_t last = 0;
    // For XREAD STREAMS a b 0 0 there are 6 arguments and the start is 2; with `lastkey` -1 and
    // `limit` 2, the last key is 2 + 4 / 2 - 1 = 3, so a and b are keys and the ids are not.
    if (spec.lastkey >= 0) {
      last = *start + spec.lastkey;
    } else if (spec.lastkey == -1 && spec.limit > 1) {
      // A fraction of what remains (XREAD's STREAMS keys, then their ids).
      last = *start + (argc - *start) / spec.limit - 1;
    } else {
      last = argc + spec.lastkey;
    }
    add_range(*start, last, spec.keystep, args, found);
    return;
  }
  // For EVAL script 2 a b with a start of 2, `keynumidx` 0 and `firstkey` 1, the count is read at
  // 2, and the keys run from 3 to 3 + (2 - 1) * 1 = 4.
  std::int64_t const at = *start + spec.keynumidx;
  if (at < 1 || at >= argc) return;
  auto const count = text::parse_int64(args[static_cast<std::size_t>(at)]);
  if (!count || *count <= 0) return;
  std::int64_t const first = *start + spec.firstkey;
  std::int64_t const step = spec.keystep <= 0 ? 1 : spec.keystep;
  add_range(first, first + (*count - 1) * step, step, args, found);
}

}  // namespace

FoundKeys find_keys(CommandInfo const& info, Args const& args) {
  FoundKeys found;
  if (!info.key_specs.empty()) {
    for (KeySpec const& spec : info.key_specs) follow_spec(spec, args, found);
    return found;
  }
  // No specifications (a module's command, say): the older fields.
  if (info.first_key > 0) {
    auto const argc = static_cast<std::int64_t>(args.size());
    // MSET a 1 b 2 with first 1, last -1 and step 2 has 5 arguments, so last becomes 4 and the
    // keys are at 1 and 3.
    std::int64_t const last = info.last_key >= 0 ? info.last_key : argc + info.last_key;
    add_range(info.first_key, last, info.key_step, args, found);
  }
  if (info.movablekeys) found.complete = false;
  return found;
}

SlotChoice choose_slot(std::vector<std::string_view> const& keys) {
  SlotChoice choice;
  for (std::string_view key : keys) {
    std::uint16_t const slot = key_slot(key);
    if (!choice.slot) {
      choice.slot = slot;
    } else if (*choice.slot != slot) {
      // `slot` keeps the first key's slot here, so callers must look at `conflict` before using
      // it.
      choice.conflict.emplace(*choice.slot, slot);
      return choice;
    }
  }
  return choice;
}

std::string cross_slot_details(std::uint16_t first, std::uint16_t second) {
  return "The keys of this call hash to more than one slot (" + std::to_string(first) + " and " +
         std::to_string(second) +
         "); a cluster runs a command on one slot only: give its keys one {hash tag}.";
}

}  // namespace kesta::redis
