/*
 * Feeds hand-built replies to the coercions that turn a server reply into a typed result, and
 * checks the value or the exact error that comes out. Most tests are tables: a row holds a reply
 * and its expected outcome, and expect_outcome compares the two. The coercions consume their
 * reply, so a row serves for one call. The scalar tables come first, then lists, scored members
 * and stream reads, which are built from the same scalar rules. Error texts are compared word for
 * word, so changing one in the adapter means changing it here.
 */
#include "adapter/coerce.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

namespace kesta::adapter {
namespace {

using redis::ErrorKind;
using redis::Type;

// Built field by field: the text goes in bytes, as for a bulk string, and only the type tells them
// apart.
Value verbatim(std::string text) {
  Value v;
  v.type = Type::Verbatim;
  v.bytes = std::move(text);
  return v;
}

Value big_number(std::string digits) {
  Value v;
  v.type = Type::BigNumber;
  v.bytes = std::move(digits);
  return v;
}

// A set holds its items in the same way as an array, so an array is built and its type changed.
Value set_of(std::vector<Value> items) {
  Value v = Value::array(std::move(items));
  v.type = Type::Set;
  return v;
}

// One-letter builders keep the tables below readable: integer, double, bulk string and array.
Value I(std::int64_t n) { return Value::integer_value(n); }
Value D(double d) { return Value::double_value(d); }
Value B(std::string s) { return Value::bulk(std::move(s)); }
Value A(std::vector<Value> items) { return Value::array(std::move(items)); }

// Being const, it is copied into each row, so moving a row's reply away leaves it intact.
const Value kNil = Value::nil();
// The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so a coercion that checks its text must
// reject this string.
const std::string kInvalidUtf8 = "\xff\xfe";
constexpr double kInf = std::numeric_limits<double>::infinity();

// Kind and details are what the tables compare; an error's address is not looked at.
struct Failure {
  ErrorKind kind;
  std::string details;
};

// Either the coerced value or the failure a case expects.
template <class T>
using Outcome = std::variant<T, Failure>;

Failure parse(std::string details) { return {ErrorKind::Parse, std::move(details)}; }

// It returns void because the ASSERT macros leave the function with a plain return. They leave
// only this function, so a failed row does not stop the rows after it; the name tells which one
// failed.
template <class T>
void expect_outcome(Result<T> const& actual, Outcome<T> const& expected, std::string_view name) {
  if (auto const* failure = std::get_if<Failure>(&expected)) {
    ASSERT_FALSE(actual.ok()) << name;
    EXPECT_EQ(actual.error().kind, failure->kind) << name;
    EXPECT_EQ(actual.error().details, failure->details) << name;
  } else {
    ASSERT_TRUE(actual.ok()) << name << ": " << actual.error().message();
    // The comparison is plain ==, so for doubles it takes 0.0 and -0.0 as equal, and a NaN could
    // never match.
    EXPECT_EQ(actual.value(), std::get<T>(expected)) << name;
  }
}

template <class T>
struct Case {
  std::string_view name;
  // Moved out when the row runs, which is why the tables and their loop variables are not const.
  Value reply;
  Outcome<T> expected;
};

// An array of one element is unwrapped, but one level deep: [a] gives "a" and [[a]] fails. Numbers
// and booleans are written out as text, 2.5e-2 as "0.025". An error frame keeps its own message
// under InvalidArgument instead of the general parse error.
TEST(ToText, Table) {
  std::vector<Case<Text>> cases = {
      {"bulk", B("abc"), Text("abc")},
      {"simple", Value::simple("OK"), Text("OK")},
      {"queued", Value::simple("QUEUED"), Text("QUEUED")},
      {"verbatim", verbatim("some text"), Text("some text")},
      {"empty", B(""), Text("")},
      {"integer 42", I(42), Text("42")},
      {"negative integer", I(-7), Text("-7")},
      {"double", D(2.5e-2), Text("0.025")},
      {"infinite double", D(-kInf), Text("-inf")},
      {"boolean", Value::boolean_value(true), Text("true")},
      {"boolean false", Value::boolean_value(false), Text("false")},
      {"big number", big_number("3492890328409238509324850943850943825024385"),
       Text("3492890328409238509324850943850943825024385")},
      {"unwrapped", A({B("a")}), Text("a")},
      {"unwrapped integer", A({I(1)}), Text("1")},
      {"not utf-8", B(kInvalidUtf8), parse("Could not convert to string.")},
      {"nil", kNil, parse("Could not convert to string.")},
      {"empty array", A({}), parse("Could not convert to string.")},
      {"two elements", A({B("a"), B("b")}), parse("Could not convert to string.")},
      {"nested once only", A({A({B("a")})}), parse("Could not convert to string.")},
      {"map", Value::map({B("k"), B("v")}), parse("Could not convert to string.")},
      {"error frame", Value::error("WRONGTYPE bad"),
       Failure{ErrorKind::InvalidArgument, "WRONGTYPE bad"}},
  };
  for (auto& c : cases) expect_outcome(to_text(std::move(c.reply)), c.expected, c.name);
}

// Absence is tested before unwrapping. An empty array or set is therefore absent, while [nil] is
// unwrapped to nil and then fails as text.
TEST(ToOptionalText, AbsenceComesFirst) {
  std::vector<Case<OptionalText>> cases = {
      {"nil", kNil, OptionalText{}},
      {"empty array", A({}), OptionalText{}},
      {"empty set", set_of({}), OptionalText{}},
      {"text", B("x"), OptionalText{"x"}},
      {"integer", I(42), OptionalText{"42"}},
      {"one nil element", A({kNil}), parse("Could not convert to string.")},
      {"two strings", A({B("a"), B("b")}), parse("Could not convert to string.")},
  };
  for (auto& c : cases) expect_outcome(to_optional_text(std::move(c.reply)), c.expected, c.name);
}

// Text must be a whole number with at most one sign and no spaces, and a value one above the
// maximum fails. Doubles are gentler: -2.9 loses its fraction and 1e300 is held at the maximum.
// Nil alone gets the kind NotFound, so a caller can tell a missing value from a malformed one.
TEST(ToInt64, Table) {
  const Failure invalid = parse("Invalid integer string.");
  std::vector<Case<std::int64_t>> cases = {
      {"integer", I(-5), -5},
      {"plus sign", B("+12"), 12},
      {"minus sign", B("-12"), -12},
      {"max", B("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {"min", B("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {"double truncates", D(-2.9), -2},
      {"huge double saturates", D(1e300), std::numeric_limits<std::int64_t>::max()},
      {"unwrapped", A({B("7")}), 7},
      {"decimal point", B("1.5"), invalid},
      {"overflow", B("9223372036854775808"), invalid},
      {"lone sign", B("-"), invalid},
      {"empty", B(""), invalid},
      {"space", B(" 1"), invalid},
      {"queued", Value::simple("QUEUED"), invalid},
      {"nil", kNil, Failure{ErrorKind::NotFound, "Cannot convert nil to number."}},
      {"empty array", A({}), parse("Cannot convert array to number.")},
      {"two elements", A({I(1), I(2)}), parse("Cannot convert array to number.")},
      {"boolean", Value::boolean_value(true), parse("Cannot convert to number.")},
      {"map", Value::map({}), parse("Cannot convert to number.")},
      {"bytes", B(kInvalidUtf8), parse("Cannot convert to number.")},
  };
  for (auto& c : cases) expect_outcome(to_int64(std::move(c.reply)), c.expected, c.name);
}

// The three number forms treat excess differently. An integer keeps its low 32 bits, so 4294967296
// + 5 gives 5; a double is held at 4294967295; text above that fails. Negative zero is refused
// too, so the sign itself has to be examined: a test for less than zero would let it through.
TEST(ToCount, Table) {
  const Failure invalid = parse("Invalid integer string.");
  const Failure negative = parse("Cannot convert from negative number.");
  std::vector<Case<std::uint32_t>> cases = {
      {"integer", I(3), 3u},
      {"low 32 bits", I((std::int64_t{1} << 32) + 5), 5u},
      {"double truncates", D(2.9), 2u},
      {"huge double held in range", D(1e20), 4294967295u},
      {"text", B("+4294967295"), 4294967295u},
      {"unwrapped", A({I(9)}), 9u},
      {"negative integer", I(-1), negative},
      {"negative double", D(-0.5), negative},
      {"negative zero", D(-0.0), negative},
      {"text too large", B("4294967296"), invalid},
      {"negative text", B("-1"), invalid},
      {"nil", kNil, Failure{ErrorKind::NotFound, "Cannot convert nil to number."}},
      {"array", A({I(1), I(2)}), parse("Cannot convert array to number.")},
      {"boolean", Value::boolean_value(false), parse("Cannot convert to number.")},
  };
  for (auto& c : cases) expect_outcome(to_count(std::move(c.reply)), c.expected, c.name);
}

// Text too small for a double, such as 1e-400, becomes 0.0 and is no error. One leading plus is
// accepted, but "+-1" fails, so dropping the plus must not let a second sign through. A big number
// is read from its digits like text.
TEST(ToDouble, Table) {
  const Failure bad = parse("Could not convert to double.");
  std::vector<Case<double>> cases = {
      {"integer", I(7), 7.0},
      {"double", D(-1.25), -1.25},
      {"text", B("2.5"), 2.5},
      {"exponent", B("1e3"), 1000.0},
      {"plus sign", B("+0.5"), 0.5},
      {"inf", B("inf"), kInf},
      {"+inf", B("+inf"), kInf},
      {"-inf", B("-inf"), -kInf},
      {"underflow", B("1e-400"), 0.0},
      {"unwrapped", A({B("3")}), 3.0},
      {"big number", big_number("12345678901234567890"), 12345678901234567890.0},
      {"not a number", B("abc"), bad},
      {"empty", B(""), bad},
      {"trailing", B("1.5x"), bad},
      {"double sign", B("+-1"), bad},
      {"bytes", B(kInvalidUtf8), bad},
      {"boolean", Value::boolean_value(true), bad},
      {"nil", kNil, bad},
      {"two elements", A({D(1), D(2)}), bad},
      {"map", Value::map({B("a"), D(1)}), bad},
  };
  for (auto& c : cases) expect_outcome(to_double(std::move(c.reply)), c.expected, c.name);
}

// Nil and the empty array give an empty optional; any other reply here has the outcome of
// to_double, its error included.
TEST(ToOptionalDouble, AbsenceAndValues) {
  EXPECT_EQ(to_optional_double(Value::nil()).value(), std::nullopt);
  EXPECT_EQ(to_optional_double(A({})).value(), std::nullopt);
  EXPECT_EQ(to_optional_double(B("2.5")).value(), 2.5);
  EXPECT_EQ(to_optional_double(B("abc")).error().details, "Could not convert to double.");
}

// Text is false for an exact list: empty, "0", "f", "F", "false" and "FALSE". Other text is true,
// even "no", "False" and bytes that are not UTF-8. Integers are stricter: 0 and 1 convert, 2 and
// -1 fail.
TEST(ToBool, Table) {
  const Failure bad = parse("Could not convert to bool.");
  std::vector<Case<bool>> cases = {
      {"true", Value::boolean_value(true), true},
      {"false", Value::boolean_value(false), false},
      {"integer 1", I(1), true},
      {"integer 0", I(0), false},
      {"text no", B("no"), true},
      {"empty text", B(""), false},
      {"text 0", B("0"), false},
      {"text f", B("f"), false},
      {"text F", B("F"), false},
      {"text false", B("false"), false},
      {"text FALSE", B("FALSE"), false},
      {"text False", B("False"), true},
      {"text 1", B("1"), true},
      {"text T", B("T"), true},
      {"text TRUE", B("TRUE"), true},
      {"bytes", B(kInvalidUtf8), true},
      {"unwrapped", A({I(0)}), false},
      {"integer 2", I(2), bad},
      {"integer -1", I(-1), bad},
      {"double", D(1.0), bad},
      {"nil", kNil, bad},
      {"two elements", A({I(1), I(1)}), bad},
      {"map", Value::map({}), bad},
  };
  for (auto& c : cases) expect_outcome(to_bool(std::move(c.reply)), c.expected, c.name);
}

TEST(ToOptionalBool, Absence) {
  EXPECT_EQ(to_optional_bool(Value::nil()).value(), std::nullopt);
  EXPECT_EQ(to_optional_bool(A({})).value(), std::nullopt);
  // The type is spelled out because the optional holds a bool of its own: comparing with a bare
  // true would be easy to misread as a test for presence.
  EXPECT_EQ(to_optional_bool(I(1)).value(), std::optional<bool>(true));
  EXPECT_EQ(to_optional_bool(I(2)).error().details, "Could not convert to bool.");
}

// These coercions cannot fail, so they return the optional itself and not a Result. A reply that
// is no string gives nullopt, an array of one is not unwrapped, and the bytes need not be UTF-8.
TEST(ToBytes, StringsOnly) {
  struct BytesCase {
    std::string_view name;
    Value reply;
    // An empty string is present and an integer is absent; the type keeps the two apart.
    OptionalBytes expected;
  };
  std::vector<BytesCase> cases = {
      {"bulk", B(kInvalidUtf8), kInvalidUtf8},
      {"empty", B(""), Bytes{}},
      {"simple", Value::simple("QUEUED"), Bytes{"QUEUED"}},
      {"verbatim", verbatim("v"), Bytes{"v"}},
      {"integer", I(1), std::nullopt},
      {"nil", kNil, std::nullopt},
      {"no unwrap", A({B("a")}), std::nullopt},
      {"double", D(1), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(to_bytes(std::move(c.reply)), c.expected) << c.name;

  // There are two levels of absence. The outer optional is empty for nil or an empty array; for
  // another reply that is no string, such as the integer 1, the outer one is set and the inner one
  // is empty.
  EXPECT_EQ(to_doubly_optional_bytes(Value::nil()), std::nullopt);
  EXPECT_EQ(to_doubly_optional_bytes(A({})), std::nullopt);
  EXPECT_EQ(to_doubly_optional_bytes(I(1)), DoublyOptionalBytes{OptionalBytes{}});
  EXPECT_EQ(to_doubly_optional_bytes(B("s")), DoublyOptionalBytes{OptionalBytes{"s"}});
}

// Nil gives an empty list and a single value a list of one. An element that is no string stays in
// its place as nullopt, so [a, nil, 3] still has three entries and positions match the request.
TEST(Lists, NilArrayOrSingleValue) {
  EXPECT_TRUE(to_bytes_list(Value::nil()).value().empty());
  EXPECT_EQ(to_bytes_list(A({B("a"), kNil, I(3)})).value(),
            (std::vector<OptionalBytes>{Bytes{"a"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(to_bytes_list(set_of({B("x")})).value(), (std::vector<OptionalBytes>{Bytes{"x"}}));
  EXPECT_EQ(to_bytes_list(B("one")).value(), (std::vector<OptionalBytes>{Bytes{"one"}}));

  EXPECT_EQ(to_optional_text_list(A({B("a"), kNil})).value(),
            (std::vector<OptionalText>{OptionalText{"a"}, std::nullopt}));
  // One element that cannot be converted fails the whole list; no partial result comes back.
  EXPECT_EQ(to_optional_text_list(A({B("a"), B(kInvalidUtf8)})).error().details,
            "Could not convert to string.");

  EXPECT_EQ(to_bool_list(A({I(1), I(0), I(1)})).value(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(to_bool_list(I(0)).value(), (std::vector<bool>{false}));
  // The first item converts and the second, 5, is neither 0 nor 1, so the call fails with the
  // message of the scalar coercion.
  auto bad = to_bool_list(A({I(1), I(5)}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().details, "Could not convert to bool.");
}

using Pairs = std::vector<std::pair<OptionalBytes, double>>;

// Pairs compare with == as a whole list, so one check covers members, scores and their order.
Pairs as_pairs(std::vector<ScoredMember> const& members) {
  Pairs pairs;
  for (auto const& m : members) pairs.emplace_back(m.member, m.score);
  return pairs;
}

TEST(ScoredMembers, FlatAndNested) {
  const Pairs expected = {{Bytes{"a"}, 1.0}, {Bytes{"b"}, kInf}};
  // The flat form alternates member and score, with scores as text; the nested form holds one pair
  // per member, with scores as doubles. Both must give the same list.
  EXPECT_EQ(as_pairs(to_scored_members(A({B("a"), B("1"), B("b"), B("inf")})).value()), expected);
  EXPECT_EQ(as_pairs(to_scored_members(A({A({B("a"), D(1)}), A({B("b"), D(kInf)})})).value()),
            expected);
  EXPECT_TRUE(to_scored_members(A({})).value().empty());
  EXPECT_TRUE(to_scored_members(Value::nil()).value().empty());

  struct FailCase {
    std::string_view name;
    Value reply;
    std::string details;
  };
  // The number found is the length of the list that does not fit. In the flat case that is the
  // whole reply, three items with "b" lacking its score; in the nested case it is the inner array.
  std::vector<FailCase> failures = {
      {"odd flat", A({B("a"), B("1"), B("b")}), "Invalid tuple dimension. Expected 2, found 3."},
      {"nested triple", A({A({B("a"), D(1), D(2)})}),
       "Invalid tuple dimension. Expected 2, found 3."},
      {"bad score", A({B("a"), B("x")}), "Could not convert to double."},
  };
  for (auto& f : failures) {
    auto result = to_scored_members(std::move(f.reply));
    ASSERT_FALSE(result.ok()) << f.name;
    EXPECT_EQ(result.error().kind, ErrorKind::Parse) << f.name;
    EXPECT_EQ(result.error().details, f.details) << f.name;
  }
}

TEST(StreamRead, ArrayAndMapShapes) {
  // A function, not a value, because each reply consumes its entries. The second entry has nil
  // where its fields should be and must still come out, with its id and no fields.
  auto entries = [] {
    return A({A({B("1-0"), A({B("f"), B("v"), B("g"), B("w")})}), A({B("2-0"), kNil})});
  };
  // A failed ASSERT leaves the lambda before the indexing below it, so a result of the wrong size
  // is reported and not read out of bounds.
  auto check = [](StreamReadResult const& result) {
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].key, Bytes{"s"});
    ASSERT_EQ(result[0].entries.size(), 2u);
    EXPECT_EQ(result[0].entries[0].id.view(), "1-0");
    using Fields = std::vector<std::pair<OptionalBytes, OptionalBytes>>;
    // The flat list f, v, g, w is split into pairs in order.
    EXPECT_EQ(result[0].entries[0].fields,
              (Fields{{Bytes{"f"}, Bytes{"v"}}, {Bytes{"g"}, Bytes{"w"}}}));
    EXPECT_EQ(result[0].entries[1].id.view(), "2-0");
    EXPECT_TRUE(result[0].entries[1].fields.empty());
  };

  // The same stream in two shapes: an array of [key, entries] pairs, then a map with the key and
  // its entries side by side.
  auto resp2 = to_stream_read(A({A({B("s"), entries()})}));
  ASSERT_TRUE(resp2.ok()) << resp2.error().details;
  check(resp2.value());
  auto resp3 = to_stream_read(Value::map({B("s"), entries()}));
  ASSERT_TRUE(resp3.ok()) << resp3.error().details;
  check(resp3.value());

  auto map_fields =
      to_stream_read(Value::map({B("s"), A({A({B("1-0"), Value::map({B("f"), I(1)})})})}));
  ASSERT_TRUE(map_fields.ok());
  ASSERT_EQ(map_fields.value()[0].entries[0].fields.size(), 1u);
  // A field value that is no string becomes nullopt by the rule of to_bytes; it does not fail the
  // read.
  EXPECT_EQ(map_fields.value()[0].entries[0].fields[0].second, std::nullopt);

  // A blocking read that times out answers nil, so nil has to mean "no streams" and not an error.
  EXPECT_TRUE(to_stream_read(Value::nil()).value().empty());
  EXPECT_TRUE(to_stream_read(A({})).value().empty());
}

// The cases break the shape at different depths: the reply itself, the stream pair, the entry
// pair, the entry list, a field without its value, and the id. They must fail as Parse and not be
// skipped.
TEST(StreamRead, OtherShapesFail) {
  std::vector<std::pair<std::string_view, Value>> cases = {
      {"integer", I(1)},
      {"stream not a pair", A({A({B("s")})})},
      {"entry not a pair", A({A({B("s"), A({A({B("1-0")})})})})},
      {"entries not a list", A({A({B("s"), I(3)})})},
      {"odd fields", A({A({B("s"), A({A({B("1-0"), A({B("f")})})})})})},
      {"id not text", A({A({B("s"), A({A({B(kInvalidUtf8), A({})})})})})},
  };
  // The binding is by reference and not const, so the reply can be moved out of its row.
  for (auto& [name, reply] : cases) {
    auto result = to_stream_read(std::move(reply));
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().kind, ErrorKind::Parse) << name;
  }
  // The id is text, unlike the key and the fields, which are bytes; this is why bad UTF-8 fails
  // here with the message of to_text.
  EXPECT_EQ(to_stream_read(A({A({B("s"), A({A({B(kInvalidUtf8), A({})})})})})).error().details,
            "Could not convert to string.");
}

}  // namespace
}  // namespace kesta::adapter
