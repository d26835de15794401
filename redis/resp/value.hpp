// One decoded RESP frame. The same type covers RESP2 and RESP3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesta::redis {

enum class Type : std::uint8_t {
  Nil,           // _  and the RESP2 null bulk string / null array
  SimpleString,  // +
  SimpleError,   // -
  Integer,       // :
  Double,        // ,
  Boolean,       // #
  BigNumber,     // (  digits kept as text in `bytes`
  BulkString,    // $
  BulkError,     // !
  Verbatim,      // =  `bytes` holds the payload after the "xxx:" prefix
  Array,         // *
  Map,           // %  `elements` holds key, value, key, value, ...
  Set,           // ~
  Push,          // >  out-of-band; never a reply to a command
};

struct Value {
  Type type = Type::Nil;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string bytes;
  std::vector<Value> elements;

  bool is_error() const noexcept {
    return type == Type::SimpleError || type == Type::BulkError;
  }
  bool is_string() const noexcept {
    return type == Type::SimpleString || type == Type::BulkString || type == Type::Verbatim;
  }
  bool is_aggregate() const noexcept {
    return type == Type::Array || type == Type::Map || type == Type::Set || type == Type::Push;
  }

  static Value nil() { return {}; }
  static Value simple(std::string text) {
    Value v;
    v.type = Type::SimpleString;
    v.bytes = std::move(text);
    return v;
  }
  static Value bulk(std::string data) {
    Value v;
    v.type = Type::BulkString;
    v.bytes = std::move(data);
    return v;
  }
  static Value error(std::string text) {
    Value v;
    v.type = Type::SimpleError;
    v.bytes = std::move(text);
    return v;
  }
  static Value integer_value(std::int64_t n) {
    Value v;
    v.type = Type::Integer;
    v.integer = n;
    return v;
  }
  static Value double_value(double d) {
    Value v;
    v.type = Type::Double;
    v.number = d;
    return v;
  }
  static Value boolean_value(bool b) {
    Value v;
    v.type = Type::Boolean;
    v.boolean = b;
    return v;
  }
  static Value array(std::vector<Value> items) {
    Value v;
    v.type = Type::Array;
    v.elements = std::move(items);
    return v;
  }
  static Value map(std::vector<Value> flat_pairs) {
    Value v;
    v.type = Type::Map;
    v.elements = std::move(flat_pairs);
    return v;
  }
};

// The first error frame in `v` or in its elements (recursively), or null.
Value const* find_error(Value const& v) noexcept;

}  // namespace kesta::redis
