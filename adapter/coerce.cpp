/*
 * Turns a reply value into the typed result a command wants, or into an error with one of the
 * fixed texts below. The text, number and boolean forms unwrap a one-element array, try the bytes
 * as text, then switch on the reply type. The optional forms test for absence before calling the
 * plain form, and the list and stream forms convert element by element and stop at the first
 * failure. Replies are consumed: strings are moved out of them, so a value must not be coerced
 * twice.
 */
#include "adapter/coerce.hpp"

#include <cmath>
#include <limits>

#include "redis/text/number.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::adapter {

using redis::ErrorKind;
using redis::Type;

namespace {

constexpr std::string_view kNotString = "Could not convert to string.";
constexpr std::string_view kBadInteger = "Invalid integer string.";
constexpr std::string_view kNilNumber = "Cannot convert nil to number.";
constexpr std::string_view kArrayNumber = "Cannot convert array to number.";
constexpr std::string_view kNotNumber = "Cannot convert to number.";
constexpr std::string_view kNegative = "Cannot convert from negative number.";
constexpr std::string_view kNotDouble = "Could not convert to double.";
constexpr std::string_view kNotBool = "Could not convert to bool.";
constexpr std::string_view kNotPairs = "Could not convert to a list of pairs.";
constexpr std::string_view kNotStreamRead = "Could not convert to a stream read result.";

Error parse_error(std::string_view details) {
  return Error{ErrorKind::Parse, std::string(details)};
}

// Reports how many elements were there, not how many pairs: a flat reply of three gives "Invalid
// tuple dimension. Expected 2, found 3."
Error tuple_dimension_error(std::size_t found) {
  std::string details = "Invalid tuple dimension. Expected 2, found ";
  details.append(std::to_string(found)).push_back('.');
  return Error{ErrorKind::Parse, std::move(details)};
}

// An error frame that reached coercion is still the server's error.
Error server_error_of(Value const& v) { return redis::server_error(v.bytes); }

// Map is not counted as a list, since its elements alternate key and value; code that accepts a
// map tests for it separately.
bool is_list(Value const& v) noexcept {
  return v.type == Type::Array || v.type == Type::Set || v.type == Type::Push;
}

// Nil and the empty array are "absent" for the optional forms.
bool is_absent(Value const& v) noexcept {
  return v.type == Type::Nil || (is_list(v) && v.elements.empty());
}

// A one-element array stands for its element.
Value& unwrap(Value& v) noexcept {
  // Only one level is removed: [5] gives 5, but [[5]] gives [5], which the number forms then
  // refuse as an array. The reference points into v, so v must outlive it.
  if (is_list(v) && v.elements.size() == 1) return v.elements.front();
  return v;
}

// Replies whose bytes are read as text when they are valid UTF-8.
bool carries_text(Value const& v) noexcept { return v.is_string() || v.type == Type::BigNumber; }

// Optional "+", then one or more decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_uint32(std::string_view text) noexcept {
  // Refusing the sign here also refuses "-0", and leaves only the upper limit to check below.
  if (text.starts_with('-')) return std::nullopt;
  auto const value = redis::text::parse_int64(text);
  // A parsed 4294967295 still fits; 4294967296 does not and gives nullopt rather than wrapping.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Gives to_bytes the Result return type that to_list needs from its converter. As to_bytes cannot
// fail, an element that is not a string becomes an absent entry instead of failing the list.
Result<OptionalBytes> element_bytes(Value&& v) { return to_bytes(std::move(v)); }

// Appends (field, value) pairs from a flat list or a map.
redis::Status append_field_pairs(Value&& fields,
                                 std::vector<std::pair<OptionalBytes, OptionalBytes>>& out) {
  // Nil fields count as success and leave out untouched, so the stream entry keeps its id and has
  // no pairs.
  if (fields.type == Type::Nil) return redis::Done{};
  if (fields.is_error()) return server_error_of(fields);
  if (!is_list(fields) && fields.type != Type::Map) return parse_error(kNotStreamRead);
  auto& items = fields.elements;
  // Refuses an odd count before the loop, which reads items[i + 1] without a check of its own. A
  // map is stored flat like a list, so this covers both.
  if (items.size() % 2 != 0) return tuple_dimension_error(items.size());
  out.reserve(out.size() + items.size() / 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    out.emplace_back(to_bytes(std::move(items[i])), to_bytes(std::move(items[i + 1])));
  }
  return redis::Done{};
}

Result<std::vector<StreamEntry>> stream_entries(Value&& entries) {
  std::vector<StreamEntry> out;
  if (entries.type == Type::Nil) return out;
  if (entries.is_error()) return server_error_of(entries);
  if (!is_list(entries)) return parse_error(kNotStreamRead);
  out.reserve(entries.elements.size());
  for (auto& entry : entries.elements) {
    // Tested before the shape, so that the server's own message is reported and not the general
    // stream read text.
    if (entry.is_error()) return server_error_of(entry);
    if (!is_list(entry) || entry.elements.size() != 2) return parse_error(kNotStreamRead);
    // An id has no absent form, so a nil or otherwise unreadable one fails the whole read, unlike
    // fields and values, which may be absent.
    auto id = to_text(std::move(entry.elements[0]));
    if (!id) return std::move(id).error();
    StreamEntry item;
    item.id = std::move(id).value();
    auto fields = append_field_pairs(std::move(entry.elements[1]), item.fields);
    if (!fields) return std::move(fields).error();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<Text> to_text(Value&& reply) {
  Value& v = unwrap(reply);
  if (carries_text(v)) {
    // Checked before the bytes are moved into the result; invalid UTF-8 is an error, not repaired
    // or replaced.
    if (!redis::text::is_utf8(v.bytes)) return parse_error(kNotString);
    return Text(std::move(v.bytes));
  }
  switch (v.type) {
    case Type::Integer:
      return Text(redis::text::format_integer(v.integer));
    case Type::Double:
      return Text(redis::text::format_double(v.number));
    case Type::Boolean:
      return Text(v.boolean ? "true" : "false");
    case Type::SimpleError:
    case Type::BulkError:
      return server_error_of(v);
    default:
      return parse_error(kNotString);
  }
}

namespace {

// The optional forms: absence (nil, an empty array) first, then the rule of
// the plain form.
template <class T, Result<T> (*Coerce)(Value&&)>
Result<std::optional<T>> optional_of(Value&& reply) {
  // Absence is judged before any unwrapping: nil and [] are absent, while [nil] is passed on to
  // the plain form, which unwraps it and fails on the nil.
  if (is_absent(reply)) return std::optional<T>{};
  auto plain = Coerce(std::move(reply));
  if (!plain) return std::move(plain).error();
  return std::optional<T>{std::move(plain).value()};
}

}  // namespace

Result<OptionalText> to_optional_text(Value&& reply) {
  return optional_of<Text, to_text>(std::move(reply));
}

namespace {

// How the integer forms fail for a reply that holds no number.
Error not_an_integer(Value const& v) {
  // Both callers unwrap first, so a list that arrives here is empty, has several elements, or was
  // nested in another. Booleans reach the default case: true is not read as 1.
  switch (v.type) {
    case Type::Nil:
      return Error{ErrorKind::NotFound, std::string(kNilNumber)};
    case Type::Array:
    case Type::Set:
    case Type::Push:
      return parse_error(kArrayNumber);
    case Type::SimpleError:
    case Type::BulkError:
      return server_error_of(v);
    default:
      return parse_error(kNotNumber);
  }
}

}  // namespace

Result<std::int64_t> to_int64(Value&& reply) {
  Value& v = unwrap(reply);
  if (carries_text(v)) {
    if (!redis::text::is_utf8(v.bytes)) return parse_error(kNotNumber);
    if (auto n = redis::text::parse_int64(v.bytes)) return *n;
    return parse_error(kBadInteger);
  }
  switch (v.type) {
    case Type::Integer:
      return v.integer;
    case Type::Double:
      // A plain cast would be undefined for a double outside the int64 range, hence the saturating
      // conversion.
      return redis::text::saturate_to_int64(v.number);
    default:
      return not_an_integer(v);
  }
}

// The three sources treat a value above 32 bits differently: text fails, an integer keeps its low
// 32 bits, and a double is clamped to the maximum.
Result<std::uint32_t> to_count(Value&& reply) {
  Value& v = unwrap(reply);
  if (carries_text(v)) {
    if (!redis::text::is_utf8(v.bytes)) return parse_error(kNotNumber);
    if (auto n = parse_uint32(v.bytes)) return *n;
    return parse_error(kBadInteger);
  }
  switch (v.type) {
    case Type::Integer:
      if (v.integer < 0) return parse_error(kNegative);
      // Keeps the low 32 bits, so 4294967297 becomes 1.
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.integer) & 0xffffffffU);
    case Type::Double: {
      // The sign bit is tested rather than "less than zero", so -0.0 is refused as well, and so is
      // -0.5, which truncation would otherwise bring to zero.
      if (std::signbit(v.number)) return parse_error(kNegative);
      double d = std::trunc(v.number);
      // NaN would pass the comparison below as false and reach the cast, where converting it is
      // undefined, so it leaves here as 0.
      if (std::isnan(d)) return std::uint32_t{0};
      // Keeps the cast in range: 3.9 was truncated to 3 and passes through, while 5e9 stops here
      // and gives 4294967295.
      if (d >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
      return static_cast<std::uint32_t>(d);
    }
    default:
      return not_an_integer(v);
  }
}

Result<double> to_double(Value&& reply) {
  Value& v = unwrap(reply);
  if (carries_text(v)) {
    if (!redis::text::is_utf8(v.bytes)) return parse_error(kNotDouble);
    if (auto d = redis::text::parse_double(v.bytes)) return *d;
    return parse_error(kNotDouble);
  }
  switch (v.type) {
    case Type::Integer:
      // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold each of them
      // exactly.
      return static_cast<double>(v.integer);
    case Type::Double:
      return v.number;
    case Type::SimpleError:
    case Type::BulkError:
      return server_error_of(v);
    // Nil ends here as a parse error; only the integer forms report it as not found.
    default:
      return parse_error(kNotDouble);
  }
}

Result<std::optional<double>> to_optional_double(Value&& reply) {
  return optional_of<double, to_double>(std::move(reply));
}

Result<bool> to_bool(Value&& reply) {
  Value& v = unwrap(reply);
  if (carries_text(v)) {
    std::string_view text = v.bytes;
    // The words are matched exactly, including case, and before the catch-all below, which matters
    // for the false words: without their test "0" would count as true.
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE") return true;
    if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE") {
      return false;
    }
    // Any other non-empty text is true, "no" and "2" included; empty text is false.
    return !text.empty();
  }
  switch (v.type) {
    case Type::Boolean:
      return v.boolean;
    case Type::Integer:
      if (v.integer == 0) return false;
      if (v.integer == 1) return true;
      // Integers are stricter than text: 2 as an integer fails, while "2" as text is true.
      return parse_error(kNotBool);
    case Type::SimpleError:
    case Type::BulkError:
      return server_error_of(v);
    default:
      return parse_error(kNotBool);
  }
}

Result<std::optional<bool>> to_optional_bool(Value&& reply) {
  return optional_of<bool, to_bool>(std::move(reply));
}

// The queued status is the simple string QUEUED, so it needs no case here.
OptionalBytes to_bytes(Value&& reply) {
  // Nothing is unwrapped here, so ["a"] gives absent and not "a".
  if (reply.is_string()) return std::move(reply.bytes);
  return std::nullopt;
}

DoublyOptionalBytes to_doubly_optional_bytes(Value&& reply) {
  if (is_absent(reply)) return std::nullopt;
  // A reply that is present but not a string, such as the integer 5, gives an outer value whose
  // inner one is absent.
  return DoublyOptionalBytes{to_bytes(std::move(reply))};
}

namespace {

// nil: empty; array: each element; anything else: a list of one.
template <class T, class Convert>
Result<std::vector<T>> to_list(Value&& reply, Convert convert) {
  std::vector<T> out;
  if (reply.type == Type::Nil) return out;
  // Concerns only an error as the whole reply; for one inside the list, convert decides whether it
  // fails the call.
  if (reply.is_error()) return server_error_of(reply);
  if (!is_list(reply)) {
    auto item = convert(std::move(reply));
    if (!item) return std::move(item).error();
    out.push_back(std::move(item).value());
    return out;
  }
  out.reserve(reply.elements.size());
  for (auto& element : reply.elements) {
    auto item = convert(std::move(element));
    // One failed element discards those already converted; no partial list is returned.
    if (!item) return std::move(item).error();
    out.push_back(std::move(item).value());
  }
  return out;
}

}  // namespace

Result<std::vector<OptionalText>> to_optional_text_list(Value&& reply) {
  // A nil element stays in its place as an absent text, so the positions in the result match those
  // in the reply.
  return to_list<OptionalText>(std::move(reply), to_optional_text);
}

Result<std::vector<OptionalBytes>> to_bytes_list(Value&& reply) {
  return to_list<OptionalBytes>(std::move(reply), element_bytes);
}

Result<std::vector<bool>> to_bool_list(Value&& reply) {
  // to_bool has no absent form, so a single nil element fails the whole list.
  return to_list<bool>(std::move(reply), to_bool);
}

Result<std::vector<ScoredMember>> to_scored_members(Value&& reply) {
  std::vector<ScoredMember> out;
  if (reply.type == Type::Nil) return out;
  if (reply.is_error()) return server_error_of(reply);
  if (!is_list(reply)) return parse_error(kNotPairs);
  auto& items = reply.elements;
  // Must come before items.front() is read below, which is undefined on an empty vector.
  if (items.empty()) return out;

  // RESP3 nests each pair; RESP2 sends member, score, member, score, ...
  if (is_list(items.front())) {
    // The first item decides the layout for the whole reply: [["a", 1], ["b", 2]] is read here,
    // and a later item that is not a list fails.
    out.reserve(items.size());
    for (auto& pair : items) {
      if (pair.is_error()) return server_error_of(pair);
      if (!is_list(pair)) return parse_error(kNotPairs);
      if (pair.elements.size() != 2) return tuple_dimension_error(pair.elements.size());
      auto score = to_double(std::move(pair.elements[1]));
      if (!score) return std::move(score).error();
      out.push_back({to_bytes(std::move(pair.elements[0])), score.value()});
    }
    return out;
  }

  // The flat layout pairs neighbours: "a", "1", "b", "2" gives two members, and a lone "b" at the
  // end fails with "found 3".
  if (items.size() % 2 != 0) return tuple_dimension_error(items.size());
  out.reserve(items.size() / 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (items[i].is_error()) return server_error_of(items[i]);
    auto score = to_double(std::move(items[i + 1]));
    if (!score) return std::move(score).error();
    out.push_back({to_bytes(std::move(items[i])), score.value()});
  }
  return out;
}

Result<StreamReadResult> to_stream_read(Value&& reply) {
  StreamReadResult out;
  if (reply.type == Type::Nil) return out;
  if (reply.is_error()) return server_error_of(reply);

  // Shared by the map and array layouts, so keys and entries are handled alike in both. A stream
  // whose entries are nil is still added, with an empty list.
  auto add_stream = [&out](Value&& key, Value&& entries) -> redis::Status {
    // to_bytes would turn an error into an absent key and lose the server's message, so it is
    // tested first.
    if (key.is_error()) return server_error_of(key);
    auto list = stream_entries(std::move(entries));
    if (!list) return std::move(list).error();
    out.push_back({to_bytes(std::move(key)), std::move(list).value()});
    return redis::Done{};
  };

  auto& items = reply.elements;
  if (reply.type == Type::Map) {
    out.reserve(items.size() / 2);
    // Comparing i + 1 keeps the value's index in range.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      auto added = add_stream(std::move(items[i]), std::move(items[i + 1]));
      if (!added) return std::move(added).error();
    }
    return out;
  }
  // The map case has to return before this test, as is_list does not accept a map.
  if (!is_list(reply)) return parse_error(kNotStreamRead);
  out.reserve(items.size());
  for (auto& stream : items) {
    if (stream.is_error()) return server_error_of(stream);
    if (!is_list(stream) || stream.elements.size() != 2) return parse_error(kNotStreamRead);
    auto added = add_stream(std::move(stream.elements[0]), std::move(stream.elements[1]));
    if (!added) return std::move(added).error();
  }
  return out;
}

}  // namespace kesta::adapter
