// Parser fuzz target: whole-buffer and byte-at-a-time parsing must agree,
// and neither may crash, hang or allocate beyond the limits.
// Every frame also goes through every reply coercion, which must not crash,
// and a typed reader's parse (parts of the wrong shape skipped) must give each
// coercion the outcome the whole frame gives.
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DASIO_STANDALONE \
//     test/fuzz/parser_fuzz.cpp redis/resp/*.cpp redis/text/*.cpp redis/error.cpp
//     adapter/coerce.cpp \ -o parser_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/coerce.hpp"
#include "redis/resp/parser.hpp"
#include "test/native/coerce_render.hpp"

namespace {

using kesta::redis::Parser;
using kesta::redis::ParserLimits;
using kesta::redis::Type;
using kesta::redis::Value;

void fingerprint(Value const& v, std::string& out) {
  out.push_back(static_cast<char>('A' + static_cast<int>(v.type)));
  out += std::to_string(v.integer);
  out.push_back(v.boolean ? 't' : 'f');
  if (v.type == Type::Double && v.number == v.number) out += std::to_string(v.number);
  out += std::to_string(v.bytes.size()) + ":" + v.bytes;
  out += "[" + std::to_string(v.elements.size());
  for (auto const& e : v.elements) fingerprint(e, out);
  out.push_back(']');
}

void coerce_every_way(Value const& v) {
  using namespace kesta::adapter;
  (void)to_text(Value(v));
  (void)to_optional_text(Value(v));
  (void)to_int64(Value(v));
  (void)to_count(Value(v));
  (void)to_double(Value(v));
  (void)to_optional_double(Value(v));
  (void)to_bool(Value(v));
  (void)to_optional_bool(Value(v));
  (void)to_bytes(Value(v));
  (void)to_doubly_optional_bytes(Value(v));
  (void)to_optional_text_list(Value(v));
  (void)to_bytes_list(Value(v));
  (void)to_bool_list(Value(v));
  (void)to_scored_members(Value(v));
  (void)to_stream_read(Value(v));
  (void)kesta::redis::find_error(v);
}

struct Outcome {
  std::vector<std::string> frames;
  std::vector<Value> values;
  bool failed = false;
};

Outcome run(std::string_view data, std::size_t piece,
            kesta::redis::ReplyShape shape = kesta::redis::ReplyShape::Any) {
  ParserLimits limits;
  limits.max_depth = 64;
  limits.max_bulk_length = 4096;
  limits.max_line_length = 4096;
  Parser parser(limits);
  parser.expect(shape);
  Outcome outcome;
  std::string buffer;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    buffer.append(data.substr(at, piece));
    for (;;) {
      Value value;
      auto step = parser.feed(buffer, value);
      if (step.status == Parser::Status::Failed) {
        outcome.failed = true;
        return outcome;
      }
      if (step.consumed > buffer.size()) std::abort();
      buffer.erase(0, step.consumed);
      if (step.status == Parser::Status::NeedMore) break;
      std::string print;
      fingerprint(value, print);
      coerce_every_way(value);
      outcome.frames.push_back(std::move(print));
      outcome.values.push_back(std::move(value));
    }
  }
  return outcome;
}

// Parsed in the coercion's shape, fed in pieces of `piece` bytes, every frame
// coerces as it does parsed whole.
template <auto Coerce>
void same_outcomes(std::string_view data, std::size_t piece, Outcome const& whole) {
  using kesta::adapter::testing_render::coerced;
  Outcome typed = run(data, piece, kesta::adapter::reply_shape_of<Coerce>());
  if (typed.failed != whole.failed || typed.values.size() != whole.values.size()) std::abort();
  for (std::size_t i = 0; i < typed.values.size(); ++i) {
    if (coerced<Coerce>(typed.values[i]) != coerced<Coerce>(whole.values[i])) std::abort();
  }
}

template <auto... Coerce>
void same_outcomes_all(std::string_view data, std::size_t piece, Outcome const& whole) {
  (same_outcomes<Coerce>(data, piece, whole), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view input(reinterpret_cast<char const*>(data), size);
  auto whole = run(input, size ? size : 1);
  auto bytewise = run(input, 1);
  // A failure may cut the frame list short at the same point either way.
  if (whole.failed != bytewise.failed || whole.frames != bytewise.frames) std::abort();
  using namespace kesta::adapter;
  for (std::size_t piece : {size ? size : 1, std::size_t{1}}) {
    same_outcomes_all<&to_nothing, &to_text, &to_optional_text, &to_int64, &to_count, &to_double,
                      &to_optional_double, &to_bool, &to_optional_bool, &to_bytes,
                      &to_doubly_optional_bytes, &to_optional_text_list, &to_bytes_list,
                      &to_bool_list, &to_scored_members>(input, piece, whole);
  }
  return 0;
}
