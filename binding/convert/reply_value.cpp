/*
 * Converts a parsed Redis reply into JavaScript values. A central switch handles scalars and hands
 * containers to the array and object builders, which call it again for each nested value, so the
 * depth of the result follows the reply. The byte-mode flag travels down unchanged and affects
 * string values, not map keys. Contents are moved out of the reply on the way, so a reply can be
 * converted once. A failure at any depth ends the whole conversion.
 */
#include "binding/convert/reply_value.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "binding/convert/results.hpp"
#include "redis/text/number.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::binding {

namespace {

using redis::Type;
using redis::Value;

// 2^53 - 1, or 9007199254740991: up to this magnitude a JavaScript number holds each integer
// exactly.
constexpr std::int64_t kSafeInteger = (std::int64_t{1} << 53) - 1;

Expected<napi_value> string_value(napi_env env, std::string bytes, bool as_bytes) {
  // Text that is not valid UTF-8 comes back as a Uint8Array even in text mode, so its bytes are
  // not altered by replacement characters.
  if (as_bytes || !redis::text::is_utf8(bytes)) return bytes_to_uint8array(env, std::move(bytes));
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, bytes.data(), bytes.size(), &value),
             "Failed to create napi string from text");
  return value;
}

// Decimal digits, maybe signed, as a BigInt: multiplied in by 64-bit words.
Expected<napi_value> big_number(napi_env env, std::string_view digits) {
  int sign = 0;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    sign = digits.front() == '-' ? 1 : 0;
    digits.remove_prefix(1);
  }
  // The least significant word comes first, as napi_create_bigint_words expects. The list starts
  // with one zero word, so there is something to multiply.
  std::vector<std::uint64_t> words{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return ModuleError(napi_generic_failure, "Malformed big number");
    // Each digit does value = value * 10 + digit over all words. The 128-bit product cannot
    // overflow, and the carry into the next word is at most 9.
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    for (std::uint64_t& word : words) {
      unsigned __int128 const next = static_cast<unsigned __int128>(word) * 10 + carry;
      word = static_cast<std::uint64_t>(next);
      carry = next >> 64;
    }
    // The number has outgrown its words. For 18446744073709551616 (2^64), the last digit turns
    // 1844674407370955161 into a low word of 0 with carry 1, giving the words {0, 1}.
    if (carry != 0) words.push_back(static_cast<std::uint64_t>(carry));
  }
  napi_value value = nullptr;
  KESTA_NAPI(napi_create_bigint_words(env, sign, words.size(), words.data(), &value),
             "Failed to create BigInt");
  return value;
}

Expected<napi_value> integer(napi_env env, std::int64_t n) {
  napi_value value = nullptr;
  // The JavaScript type depends on the size: 9007199254740991 arrives as a number,
  // 9007199254740992 as a BigInt. Callers must expect both.
  if (n >= -kSafeInteger && n <= kSafeInteger) {
    KESTA_NAPI(napi_create_int64(env, n, &value), "Failed to create number");
  } else {
    KESTA_NAPI(napi_create_bigint_int64(env, n, &value), "Failed to create BigInt");
  }
  return value;
}

// A map key as its text.
std::string key_text(Value const& key) {
  // Property names must be text, so invalid UTF-8 is repaired here rather than returned as bytes
  // as it is for values. Different keys can end up with the same text, such as the integer 1 and
  // the string "1".
  switch (key.type) {
    case Type::Integer: return redis::text::format_integer(key.integer);
    case Type::Double: return redis::text::format_double(key.number);
    case Type::Boolean: return key.boolean ? "true" : "false";
    case Type::Nil: return "null";
    default: return redis::text::repair_utf8(key.bytes);
  }
}

// Declared early because the container builders and this function call each other.
Expected<napi_value> convert(napi_env env, Value&& v, bool as_bytes);

Expected<napi_value> array(napi_env env, std::vector<Value>&& items, bool as_bytes) {
  napi_value list = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, items.size(), &list), "Failed to create array");
  for (std::size_t i = 0; i < items.size(); ++i) {
    KESTA_TRY(item, convert(env, std::move(items[i]), as_bytes));
    KESTA_NAPI(napi_set_element(env, list, static_cast<std::uint32_t>(i), item),
               "Failed to set array element");
  }
  return list;
}

Expected<napi_value> object(napi_env env, std::vector<Value>&& pairs, bool as_bytes) {
  // Object.create(null): a key such as "__proto__" is then just a key.
  napi_value global = nullptr, object_ctor = nullptr, create = nullptr, null = nullptr;
  KESTA_NAPI(napi_get_global(env, &global), "Failed to get global");
  KESTA_NAPI(napi_get_named_property(env, global, "Object", &object_ctor), "No Object");
  KESTA_NAPI(napi_get_named_property(env, object_ctor, "create", &create), "No Object.create");
  KESTA_NAPI(napi_get_null(env, &null), "Failed to get null");
  napi_value map = nullptr;
  KESTA_NAPI(napi_call_function(env, object_ctor, create, 1, &null, &map),
             "Failed to create object");
  // Keys and values alternate in one flat list: element 0 is a key and element 1 its value. When
  // two keys give the same text, the later value replaces the earlier one.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    std::string const text = key_text(pairs[i]);
    napi_value key = nullptr;
    KESTA_NAPI(napi_create_string_utf8(env, text.data(), text.size(), &key),
               "Failed to create napi string from text");
    KESTA_TRY(item, convert(env, std::move(pairs[i + 1]), as_bytes));
    KESTA_NAPI(napi_set_property(env, map, key, item), "Failed to set property");
  }
  return map;
}

Expected<napi_value> convert(napi_env env, Value&& v, bool as_bytes) {
  napi_value value = nullptr;
  switch (v.type) {
    case Type::Nil: KESTA_NAPI(napi_get_null(env, &value), "Failed to get null"); return value;
    case Type::SimpleString:
    case Type::BulkString:
    case Type::Verbatim: return string_value(env, std::move(v.bytes), as_bytes);
    case Type::SimpleError:
    // An error reply becomes a JavaScript value in its own position, so one error inside an array
    // leaves its neighbours intact.
    case Type::BulkError: return ModuleError::from_client(redis::server_error(v.bytes)).to_js(env);
    case Type::Integer: return integer(env, v.integer);
    case Type::Double:
      KESTA_NAPI(napi_create_double(env, v.number, &value), "Failed to create number");
      return value;
    case Type::Boolean:
      KESTA_NAPI(napi_get_boolean(env, v.boolean, &value), "Failed to create boolean");
      return value;
    case Type::BigNumber: return big_number(env, v.bytes);
    case Type::Map: return object(env, std::move(v.elements), as_bytes);
    // Sets and pushes become plain arrays in reply order; the result does not show which of the
    // three it was.
    case Type::Array:
    case Type::Set:
    case Type::Push: return array(env, std::move(v.elements), as_bytes);
  }
  // Reached only by a type value with no case above, since each case returns.
  KESTA_NAPI(napi_get_null(env, &value), "Failed to get null");
  return value;
}

}  // namespace

Expected<napi_value> to_js(napi_env env, WholeReply reply) {
  return convert(env, std::move(reply.value), reply.bytes);
}

// Each reply carries its own byte flag, so one list can mix text and byte results. The order is
// kept, and the first element that fails to convert fails the list.
Expected<napi_value> to_js(napi_env env, std::vector<WholeReply> values) {
  napi_value list = nullptr;
  KESTA_NAPI(napi_create_array_with_length(env, values.size(), &list), "Failed to create array");
  for (std::size_t i = 0; i < values.size(); ++i) {
    KESTA_TRY(item, to_js(env, std::move(values[i])));
    KESTA_NAPI(napi_set_element(env, list, static_cast<std::uint32_t>(i), item),
               "Failed to set array element");
  }
  return list;
}

}  // namespace kesta::binding
