/*
 * Reads a nested array of string pairs by having one JavaScript function flatten it into a single
 * length-prefixed string, then parsing that string natively. Both readers start with leaves_of,
 * which fetches the flat text, and walk it with a Cursor until nothing is left. One builds pairs
 * of UTF-8 strings, the other appends to an encoded form directly. Any failure gives nothing
 * rather than an error, and a partly built result is dropped with it.
 */
#include "binding/convert/text_leaves.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding/entry/env_state.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::binding {

// Each string goes out as its length in UTF-16 units, ':', and the string;
// each entry as its count of pairs, '|', and its pairs. Anything else (a hole,
// a number, a Buffer, a proxy's surprise) gives null. So does a run long
// enough that copying it once more would cost more than it saves.
std::string_view const kTextLeavesSource = R"((function (isArray) {
  'use strict';
  const LONGEST = 1 << 20;
  function pairs(list) {
    if (!isArray(list)) return null;
    const count = list.length;
    let out = count + '|';
    for (let i = 0; i < count; i++) {
      const pair = list[i];
      if (!isArray(pair) || pair.length < 2) return null;
      const first = pair[0];
      const second = pair[1];
      if (typeof first !== 'string' || typeof second !== 'string') return null;
      out += first.length + ':' + first + second.length + ':' + second;
      if (out.length > LONGEST) return null;
    }
    return out;
  }
  return function textLeaves(entries) {
    if (!isArray(entries)) return null;
    const count = entries.length;
    let out = '';
    for (let i = 0; i < count; i++) {
      const run = pairs(entries[i]);
      if (run === null) return null;
      out += run;
      if (out.length > LONGEST) return null;
    }
    return out;
  };
})(Array.isArray))";

namespace {

// Gives nothing when the thread has no state, the function cannot be made, the call throws, or it
// answers null for a shape it does not take.
std::optional<std::u16string> leaves_of(napi_env env, napi_value value) {
  EnvState* const state = env_state();
  if (state == nullptr) return std::nullopt;
  std::optional<napi_value> function = state->text_leaves.get(env);
  if (!function) return std::nullopt;
  napi_value const args[] = {value};
  std::optional<napi_value> result = call_own(env, *function, args);
  if (!result) return std::nullopt;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, *result, &type) != napi_ok || type != napi_string) return std::nullopt;
  // Asked without a buffer, Node-API reports the length in UTF-16 units, terminator excluded.
  // Staying in UTF-16 keeps the prefixes right, since JavaScript counted them in the same units.
  std::size_t length = 0;
  if (napi_get_value_string_utf16(env, *result, nullptr, 0, &length) != napi_ok)
    return std::nullopt;
  std::u16string text(length, u'\0');
  // The size passed includes the terminator, which lands on the string's own closing null.
  if (napi_get_value_string_utf16(env, *result, text.data(), length + 1, &length) != napi_ok)
    return std::nullopt;
  text.resize(length);
  return text;
}

// Walks what textLeaves wrote.
class Cursor {
 public:
  // Keeps only a view, so the text must outlive the cursor.
  explicit Cursor(std::u16string_view text) : rest_(text) {}
  bool done() const noexcept { return rest_.empty(); }

  // Reads decimal digits up to `end` and steps past it: on "12:ab", count(u':') gives 12 and
  // leaves "ab". Without a digit, or with another character after them, it gives nothing and
  // consumes nothing.
  std::optional<std::size_t> count(char16_t end) {
    std::size_t value = 0;
    std::size_t i = 0;
    for (; i < rest_.size() && rest_[i] >= u'0' && rest_[i] <= u'9'; ++i)
      value = value * 10 + static_cast<std::size_t>(rest_[i] - u'0');
    if (i == 0 || i >= rest_.size() || rest_[i] != end) return std::nullopt;
    rest_.remove_prefix(i + 1);
    return value;
  }

  // The length alone decides where a string stops, so ':' or '|' inside it does no harm.
  std::optional<std::string> text() {
    auto length = count(u':');
    if (!length || *length > rest_.size()) return std::nullopt;
    std::string utf8 = redis::text::utf16_to_utf8(rest_.substr(0, *length));
    rest_.remove_prefix(*length);
    return utf8;
  }

  // Appends the next string as a bulk string; `scratch` holds its UTF-8.
  bool bulk(forms::EncodedEntries& out, std::string& scratch) {
    auto length = count(u':');
    if (!length || *length > rest_.size()) return false;
    scratch.clear();
    redis::text::append_utf16_as_utf8(scratch, rest_.substr(0, *length));
    rest_.remove_prefix(*length);
    out.add_bulk(scratch);
    return true;
  }

  // For [["a","bc"]] the text is "1|1:a2:bc": one pair, hence two bulk strings, then end_entry
  // with the pair count. On failure `out` keeps what was already added, so the caller must discard
  // it.
  bool entry(forms::EncodedEntries& out, std::string& scratch) {
    auto size = count(u'|');
    if (!size || *size > rest_.size()) return false;
    for (std::size_t i = 0; i < *size; ++i) {
      if (!bulk(out, scratch) || !bulk(out, scratch)) return false;
    }
    out.end_entry(*size);
    return true;
  }

  std::optional<forms::Pairs> pairs() {
    auto size = count(u'|');
    // Even a pair of empty strings takes four units ("0:0:"), so a count above what remains cannot
    // be genuine; refusing it also bounds the reserve below.
    if (!size || *size > rest_.size()) return std::nullopt;
    forms::Pairs result;
    result.reserve(*size);
    for (std::size_t i = 0; i < *size; ++i) {
      // Separate statements fix the reading order; as two arguments of one call, the strings could
      // be read in either order.
      auto first = text();
      if (!first) return std::nullopt;
      auto second = text();
      if (!second) return std::nullopt;
      result.emplace_back(std::move(*first), std::move(*second));
    }
    return result;
  }

 private:
  std::u16string_view rest_;
};

}  // namespace

// An empty outer array flattens to empty text and gives an empty list, which is distinct from
// nothing.
std::optional<std::vector<forms::Pairs>> read_text_pairs_list(napi_env env, napi_value value) {
  auto leaves = leaves_of(env, value);
  if (!leaves) return std::nullopt;
  Cursor cursor(*leaves);
  std::vector<forms::Pairs> result;
  while (!cursor.done()) {
    auto pairs = cursor.pairs();
    if (!pairs) return std::nullopt;
    result.push_back(std::move(*pairs));
  }
  return result;
}

std::optional<forms::EncodedEntries> read_text_entries(napi_env env, napi_value value) {
  auto leaves = leaves_of(env, value);
  if (!leaves) return std::nullopt;
  Cursor cursor(*leaves);
  forms::EncodedEntries result;
  // Shared by all strings, so its capacity is reused instead of allocating for each one.
  std::string scratch;
  while (!cursor.done()) {
    if (!cursor.entry(result, scratch)) return std::nullopt;
  }
  return result;
}

}  // namespace kesta::binding
