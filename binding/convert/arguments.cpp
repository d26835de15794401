#include "binding/convert/arguments.hpp"

#include <memory>
#include <utility>

#include "binding/convert/text_leaves.hpp"
#include "binding/convert/value_types.hpp"

namespace kesta::binding {

namespace {

constexpr char const* kBinUnion =
    "Value is non of these types `Number`, `String`, `Buffer`, `Uint8Array`, ";
constexpr char const* kBinsUnion = "Value is non of these types `Array<T>`, `Bin`, ";
constexpr char const* kFieldUnion = "Value is non of these types `Bin`, `Map`, ";
constexpr char const* kScoredUnion = "Value is non of these types `HashMap`, `Array<T>`, `Bin`, ";
constexpr char const* kOptionUnion = "Value is non of these types `String`, `Number`, ";
constexpr char const* kNotArray = "Given napi value is not an array";

// For mismatches found by the checks here, where Node-API gave no failing status to pass on. The
// range checks of the number readers use napi_generic_failure instead.
ModuleError invalid(std::string message) {
  return ModuleError(napi_invalid_arg, std::move(message));
}

// Undefined and null both count as absent for optional arguments and for properties. Zero, false
// and the empty string do not: they are values.
bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype const type = type_of(env, value);
  return type == napi_undefined || type == napi_null;
}

bool is_buffer(napi_env env, napi_value value) {
  bool result = false;
  // A failed query counts as "not a buffer", so callers simply go on to their next alternative.
  return napi_is_buffer(env, value, &result) == napi_ok && result;
}

// Checks that `value` is an array and gives its length.
Expected<std::uint32_t> array_length(napi_env env, napi_value value) {
  bool array = false;
  KESTA_NAPI(napi_is_array(env, value, &array), "Failed to check given napi value is array");
  // Tested before the length is asked for, so that a non-array gets this message and not the one
  // about a failed length query.
  if (!array) return invalid(kNotArray);
  std::uint32_t length = 0;
  KESTA_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  return length;
}

// A hole or an index past the end is not an error for Node-API: it reads as undefined, and the
// reader of the item then has to refuse it.
Expected<napi_value> element(napi_env env, napi_value array, std::uint32_t index) {
  napi_value item = nullptr;
  KESTA_NAPI(napi_get_element(env, array, index, &item),
             "Failed to get element with index `" + std::to_string(index) + "`");
  return item;
}

// The memory belongs to the JavaScript engine, which may free or change it once the call returns,
// hence the copy. An empty buffer may come with a null pointer and gives an empty string.
std::string copy_bytes(void const* data, std::size_t length) {
  if (data == nullptr || length == 0) return {};
  return std::string(static_cast<char const*>(data), length);
}

std::optional<forms::Bin> try_bin(napi_env env, napi_value value) {
  napi_valuetype const type = type_of(env, value);
  if (type == napi_number) {
    double number = 0;
    if (napi_get_value_double(env, value, &number) == napi_ok) return forms::Bin(number);
  }
  if (type == napi_string) {
    auto text = read_text(env, value);
    if (text) return forms::Bin(std::move(text).value());
  }
  if (is_buffer(env, value)) {
    void* data = nullptr;
    std::size_t length = 0;
    if (napi_get_buffer_info(env, value, &data, &length) == napi_ok)
      return forms::Bin(forms::BufferBytes{copy_bytes(data, length)});
  }
  if (auto bytes = uint8_array_bytes(env, value))
    return forms::Bin(forms::ArrayBytes{std::move(*bytes)});
  clear_pending_exception(env);
  return std::nullopt;
}

// A string or a Buffer: the only single values some unions take.
bool is_single_value(napi_env env, napi_value value) {
  return is_buffer(env, value) || type_of(env, value) == napi_string;
}

// Property name -> value, for each enumerable string-keyed property.
template <class ReadValue>
Checked for_each_property(napi_env env, napi_value object, std::string const& listing_failure,
                          ReadValue&& read_value) {
  // The listing includes inherited enumerable properties, and array indices come as strings, so
  // read_text can read each name.
  napi_value names = nullptr;
  KESTA_NAPI(napi_get_property_names(env, object, &names), listing_failure);
  std::uint32_t count = 0;
  KESTA_NAPI(napi_get_array_length(env, names, &count), "Failed to get Array length");
  for (std::uint32_t i = 0; i < count; ++i) {
    KESTA_TRY(name_value, element(env, names, i));
    KESTA_TRY(name, read_text(env, name_value));
    // The lookup below takes a C string and would stop at the NUL: a property named "a\0b" would
    // silently fetch the value of "a".
    if (name.find('\0') != std::string::npos)
      return invalid("Property name contains a NUL character");
    napi_value property = nullptr;
    KESTA_NAPI(napi_get_named_property(env, object, name.c_str(), &property),
               "Failed to get property `" + name + "`");
    // The name is given away only now, since the lookup and its failure message above still needed
    // it. The first error ends the walk, and later properties are not read.
    Checked done = read_value(std::move(name), property);
    if (!done) return std::move(done).error();
  }
  return Done{};
}

Expected<forms::Map> read_map(napi_env env, napi_value value) {
  forms::Map result;
  Checked done = for_each_property(env, value, "Failed to get property names of given object",
                                   [&](std::string name, napi_value property) -> Checked {
                                     // hset: a property without a value is left out
                                     if (is_nullish(env, property)) return Done{};
                                     KESTA_TRY(bin, read_bin(env, property));
                                     result.emplace(std::move(name), forms::to_bytes(bin));
                                     return Done{};
                                   });
  if (!done) return std::move(done).error();
  return result;
}

Expected<forms::MemberScores> read_member_scores(napi_env env, napi_value value) {
  forms::MemberScores result;
  Checked done = for_each_property(env, value, "Failed to get property names of given object",
                                   [&](std::string name, napi_value property) -> Checked {
                                     if (is_nullish(env, property)) return Done{};
                                     KESTA_TRY(score, read_double(env, property));
                                     result.emplace(std::move(name), score);
                                     return Done{};
                                   });
  if (!done) return std::move(done).error();
  return result;
}

// An array whose elements are arrays of at least two elements; the first two
// are read by `read_first` and `read_second`, the rest ignored.
template <class List, class ReadFirst, class ReadSecond>
Expected<List> read_two_element_arrays(napi_env env, napi_value value, ReadFirst read_first,
                                       ReadSecond read_second) {
  // This also refuses a value that is no array at all, and the same check is made below for every
  // element.
  KESTA_TRY(length, array_length(env, value));
  List result;
  result.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    KESTA_TRY(pair, element(env, value, i));
    KESTA_TRY(size, array_length(env, pair));
    // Without this check the missing second element of ["a"] would read as undefined and be
    // reported as a wrong type. With ["a", 1, "x"] the "x" is never looked at.
    if (size < 2) return invalid("Array length < 2");
    KESTA_TRY(first_value, element(env, pair, 0));
    KESTA_TRY(first, read_first(env, first_value));
    KESTA_TRY(second_value, element(env, pair, 1));
    KESTA_TRY(second, read_second(env, second_value));
    result.emplace_back(std::move(first), std::move(second));
  }
  return result;
}

Expected<forms::ScoredList> read_scored_list(napi_env env, napi_value value) {
  return read_two_element_arrays<forms::ScoredList>(env, value, read_bin, read_double);
}

// Serves the error texts only, so it has no error of its own: whatever cannot be shown becomes an
// empty string. Coercing an object can run its toString, which may throw, hence the clearing.
std::string coerced_string(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    clear_pending_exception(env);
    return {};
  }
  std::size_t length = 0;
  // With a null buffer the call only reports the length in bytes, without the terminator.
  if (napi_get_value_string_utf8(env, text, nullptr, 0, &length) != napi_ok) return {};
  std::string result(length, '\0');
  // Node-API counts the terminator in the buffer size, so it is told one byte more than the text.
  // That byte is the string's own closing NUL, which may be overwritten with another NUL.
  napi_get_value_string_utf8(env, text, result.data(), length + 1, &length);
  result.resize(length);
  return result;
}

std::string json_of(napi_env env, napi_value value) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, result = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &result) != napi_ok) {
    clear_pending_exception(env);  // a cycle, or a throwing toJSON
    return {};
  }
  // stringify can return undefined, for example when a toJSON does. The coercion then yields the
  // word "undefined" instead of failing.
  return coerced_string(env, result);
}

// How a value that is not a string is shown in the text conversion error.
std::string render(napi_env env, napi_value value) {
  // The result ends up between backquotes in read_text's message: 5 shows as 5, {a: 1} as Object
  // {"a":1}, and a function f as function f(..) with a space after it.
  napi_valuetype const type = type_of(env, value);
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint:
      return coerced_string(env, value);
    case napi_object:
      return "Object " + json_of(env, value);
    case napi_function: {
      napi_value name_value = nullptr;
      std::string name;
      // The name property can be replaced by something that is not a string, or by a getter that
      // throws. Such functions are shown as anonymous, and the exception is cleared below.
      if (napi_get_named_property(env, value, "name", &name_value) == napi_ok &&
          type_of(env, name_value) == napi_string)
        name = coerced_string(env, name_value);
      clear_pending_exception(env);
      return "function " + (name.empty() ? std::string("anonymous") : name) + "(..) ";
    }
    default:
      // Undefined, null, symbols and externals show their type only. Coercing a symbol to a string
      // would throw.
      return type_name(type);
  }
}

// The target starts with a space and completes the sentence, as in "Failed to convert napi value
// String into a double". The status is the one Node-API gave, so the caller can tell a wrong type
// from other failures.
ModuleError number_failure(napi_env env, napi_status status, napi_value value, char const* target) {
  return ModuleError(status, std::string("Failed to convert napi value ") +
                                 type_name(type_of(env, value)) + target);
}

// Checks the type only; the narrower limits of a port or a small number are up to the callers.
Expected<std::uint32_t> read_uint32(napi_env env, napi_value value, char const* target) {
  std::uint32_t number = 0;
  napi_status const status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) return number_failure(env, status, value, target);
  return number;
}

}  // namespace

std::optional<std::string> uint8_array_bytes(napi_env env, napi_value value) {
  bool typed = false;
  if (napi_is_typedarray(env, value, &typed) != napi_ok || !typed) return std::nullopt;
  napi_typedarray_type kind = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  // The length counts elements, which equals bytes only for one-byte kinds, and the pointer
  // already includes the view's offset into its buffer. Other kinds, Uint8ClampedArray among them,
  // give nullopt.
  if (napi_get_typedarray_info(env, value, &kind, &length, &data, nullptr, nullptr) != napi_ok ||
      kind != napi_uint8_array)
    return std::nullopt;
  return copy_bytes(data, length);
}

// Returns string literals, so nothing has to be freed. The switch has no default, which lets a
// compiler warn when an enumerator has no case.
char const* type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

Expected<forms::Bin> read_bin(napi_env env, napi_value value) {
  if (auto bin = try_bin(env, value)) return std::move(*bin);
  return invalid(kBinUnion);
}

Expected<forms::BinList> read_bin_list(napi_env env, napi_value value) {
  KESTA_TRY(length, array_length(env, value));
  forms::BinList result;
  result.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    KESTA_TRY(item, element(env, value, i));
    KESTA_TRY(bin, read_bin(env, item));
    result.push_back(std::move(bin));
  }
  return result;
}

Expected<forms::Bins> read_bins(napi_env env, napi_value value) {
  if (is_array(env, value)) {
    auto list = read_bin_list(env, value);
    if (list) return forms::Bins(std::move(list).value());
    clear_pending_exception(env);
  }
  if (is_single_value(env, value)) {
    if (auto bin = try_bin(env, value)) return forms::Bins(std::move(*bin));
  }
  return invalid(kBinsUnion);
}

Expected<forms::Pairs> read_pairs(napi_env env, napi_value value) {
  return read_two_element_arrays<forms::Pairs>(env, value, read_bin, read_bin);
}

namespace {

// Element by element, with each element's own errors: `add` takes each
// entry's pairs.
template <class Add>
Checked read_each_pairs(napi_env env, napi_value value, Add&& add) {
  // Entries are handed to `add` as they are read, so a bad third entry fails after two have been
  // added. Callers must therefore discard what they collected when this fails, which both do by
  // returning the error in place of their local result.
  KESTA_TRY(length, array_length(env, value));
  for (std::uint32_t i = 0; i < length; ++i) {
    KESTA_TRY(item, element(env, value, i));
    KESTA_TRY(pairs, read_pairs(env, item));
    add(std::move(pairs));
  }
  return Done{};
}

}  // namespace

Expected<std::vector<forms::Pairs>> read_pairs_list(napi_env env, napi_value value) {
  if (auto texts = read_text_pairs_list(env, value)) return std::move(*texts);
  std::vector<forms::Pairs> result;
  KESTA_TRY(read, read_each_pairs(env, value,
                                  [&](forms::Pairs pairs) { result.push_back(std::move(pairs)); }));
  (void)read;
  return result;
}

Expected<forms::EncodedEntries> read_encoded_entries(napi_env env, napi_value value) {
  if (auto texts = read_text_entries(env, value)) return std::move(*texts);
  forms::EncodedEntries result;
  KESTA_TRY(read, read_each_pairs(env, value, [&](forms::Pairs pairs) { result.add(pairs); }));
  (void)read;
  return result;
}

Expected<forms::FieldOrMap> read_field_or_map(napi_env env, napi_value value) {
  if (is_single_value(env, value)) {
    if (auto bin = try_bin(env, value)) return forms::FieldOrMap(std::move(*bin));
  }
  if (type_of(env, value) == napi_object) {
    auto fields = read_map(env, value);
    if (fields) return forms::FieldOrMap(std::move(fields).value());
    clear_pending_exception(env);
  }
  return invalid(kFieldUnion);
}

Expected<std::optional<forms::Bin>> read_optional_bin(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::optional<forms::Bin>();
  KESTA_TRY(bin, read_bin(env, value));
  return std::optional<forms::Bin>(std::move(bin));
}

Expected<forms::ScoredMembers> read_scored_members(napi_env env, napi_value value) {
  if (type_of(env, value) == napi_object) {
    auto scores = read_member_scores(env, value);
    if (scores) return forms::ScoredMembers(std::move(scores).value());
    clear_pending_exception(env);
  }
  if (is_array(env, value)) {
    auto list = read_scored_list(env, value);
    if (list) return forms::ScoredMembers(std::move(list).value());
    clear_pending_exception(env);
  }
  if (is_single_value(env, value)) {
    if (auto bin = try_bin(env, value)) return forms::ScoredMembers(std::move(*bin));
  }
  return invalid(kScoredUnion);
}

Expected<forms::OptionMap> read_option_map(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return forms::OptionMap();
  std::unordered_map<std::string, forms::OptionValue> options;
  Checked done = for_each_property(env, value, "Failed to get property names of given object",
                                   [&](std::string name, napi_value property) -> Checked {
                                     napi_valuetype const type = type_of(env, property);
                                     if (type == napi_undefined || type == napi_null) return Done{};
                                     if (type == napi_string) {
                                       KESTA_TRY(text, read_text(env, property));
                                       options.emplace(std::move(name), std::move(text));
                                     } else if (type == napi_number) {
                                       KESTA_TRY(number, read_double(env, property));
                                       options.emplace(std::move(name), number);
                                     } else {
                                       return invalid(kOptionUnion);
                                     }
                                     return Done{};
                                   });
  if (!done) return std::move(done).error();
  return forms::OptionMap(std::move(options));
}

Expected<std::vector<redis::Node>> read_host_ports(napi_env env, napi_value value) {
  // The extra parentheses around the call are needed: the preprocessor does not see angle brackets
  // as grouping, and the comma inside the pair type would split the macro's argument.
  KESTA_TRY(pairs, (read_two_element_arrays<std::vector<std::pair<std::string, std::uint16_t>>>(
                       env, value, read_text, read_port)));
  std::vector<redis::Node> nodes;
  nodes.reserve(pairs.size());
  for (auto& [host, port] : pairs) {
    // The text is moved out of the pair, which is not used again. Copies of a node share this one
    // immutable string instead of copying the host.
    nodes.push_back(redis::Node{std::make_shared<std::string const>(std::move(host)), port});
  }
  return nodes;
}

Expected<std::string> read_text(napi_env env, napi_value value) {
  // Most keys and values are short: one pass into a stack buffer. A string
  // that fills it may have been cut, and is read again at its full length.
  char shortcut[128];
  std::size_t length = 0;
  // Node-API writes whole characters only, and at most 127 bytes plus the terminator. A character
  // has up to 4 bytes, so a cut string has at least 124 written. A length of 123 is therefore
  // complete, while 124 might not be and is read again. Using the length also keeps NULs inside
  // the text.
  if (napi_get_value_string_utf8(env, value, shortcut, sizeof shortcut, &length) == napi_ok &&
      length + 4 < sizeof shortcut)
    return std::string(shortcut, length);
  // Any failure of the first pass was ignored, so a value that is not a string is reported from
  // here. This call also gives the full length needed for the allocation.
  napi_status const status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok)
    return ModuleError(status, "Failed to convert JavaScript value `" + render(env, value) +
                                   "` into a UTF-8 string");
  std::string text(length, '\0');
  // The extra byte is for the terminator; without it Node-API would cut the end of the text.
  KESTA_NAPI(napi_get_value_string_utf8(env, value, text.data(), length + 1, &length),
             "Failed to read utf8 string");
  text.resize(length);
  return text;
}

Expected<std::int64_t> read_int64(napi_env env, napi_value value) {
  std::int64_t number = 0;
  // Node-API drops the fraction, so 2.9 gives 2, and NaN or an infinity gives 0. A BigInt is
  // refused, as it is not a number to this call.
  napi_status const status = napi_get_value_int64(env, value, &number);
  if (status != napi_ok) return number_failure(env, status, value, " into a 64-bit integer");
  return number;
}

Expected<double> read_double(napi_env env, napi_value value) {
  double number = 0;
  // NaN and the infinities are numbers in JavaScript and pass through unchanged.
  napi_status const status = napi_get_value_double(env, value, &number);
  if (status != napi_ok) return number_failure(env, status, value, " into a double");
  return number;
}

Expected<bool> read_bool(napi_env env, napi_value value) {
  bool flag = false;
  // Truthiness does not count: 1 or "true" fails, only true and false are read.
  napi_status const status = napi_get_value_bool(env, value, &flag);
  if (status != napi_ok) return number_failure(env, status, value, " into a boolean");
  return flag;
}

Expected<std::uint16_t> read_port(napi_env env, napi_value value) {
  KESTA_TRY(number, read_uint32(env, value, " into a port number"));
  // 65535 passes and 65536 is refused. A -1 arrives from the unsigned read as 4294967295 and is
  // refused here too.
  if (number > 0xFFFF) return ModuleError(napi_generic_failure, "Failed to convert u32 to u16");
  return static_cast<std::uint16_t>(number);
}

Expected<std::optional<std::uint8_t>> read_optional_small(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::optional<std::uint8_t>();
  KESTA_TRY(number, read_uint32(env, value, " into a small number"));
  // 255 is the largest value that fits; 256 would become 0 in the cast.
  if (number > 0xFF) return ModuleError(napi_generic_failure, "Failed to convert u32 to u8");
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(number));
}

Expected<std::optional<std::uint64_t>> read_optional_count(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::optional<std::uint64_t>();
  std::int64_t number = 0;
  // Read as signed so that a negative number can be recognised and refused; an unsigned type would
  // show -1 as a huge count.
  napi_status const status = napi_get_value_int64(env, value, &number);
  if (status != napi_ok) return number_failure(env, status, value, " into a count");
  if (number < 0)
    return ModuleError(napi_generic_failure, "Failed to convert a negative number into a count");
  // Zero is returned as a present value, distinct from the empty optional of an absent argument.
  // The cast cannot change the number, as negatives are gone by now.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
}

Expected<std::optional<std::string>> read_optional_text(napi_env env, napi_value value) {
  // Tested before read_text, which would report undefined or null as a conversion error.
  if (is_nullish(env, value)) return std::optional<std::string>();
  KESTA_TRY(text, read_text(env, value));
  return std::optional<std::string>(std::move(text));
}

Expected<std::optional<double>> read_optional_double(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::optional<double>();
  // A present value of another type is an error and is not treated as absent.
  KESTA_TRY(number, read_double(env, value));
  return std::optional<double>(number);
}

}  // namespace kesta::binding
