// Parser fuzz target: whole-buffer and byte-at-a-time parsing must agree,
// and neither may crash, hang or allocate beyond the limits.
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     test/fuzz/parser_fuzz.cpp redis/resp/parser.cpp -o parser_fuzz
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "redis/resp/parser.hpp"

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

struct Outcome {
  std::vector<std::string> frames;
  bool failed = false;
};

Outcome run(std::string_view data, std::size_t piece) {
  ParserLimits limits;
  limits.max_depth = 64;
  limits.max_bulk_length = 4096;
  limits.max_aggregate_length = 1 << 20;
  Parser parser(limits);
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
      outcome.frames.push_back(std::move(print));
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view input(reinterpret_cast<char const*>(data), size);
  auto whole = run(input, size ? size : 1);
  auto bytewise = run(input, 1);
  // A failure may cut the frame list short at the same point either way.
  if (whole.failed != bytewise.failed || whole.frames != bytewise.frames) std::abort();
  return 0;
}
