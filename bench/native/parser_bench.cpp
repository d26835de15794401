// Parser throughput on a mix of replies like a busy client sees them.
#include <benchmark/benchmark.h>

#include <string>

#include "redis/resp/parser.hpp"

namespace {

using kesta::redis::Parser;
using kesta::redis::Value;

// Writes a length-prefixed bulk string: "abc" becomes $3, CRLF, abc, CRLF. The length counts
// bytes, without the closing CRLF.
void append_bulk(std::string& out, std::string_view bytes) {
  out += "$" + std::to_string(bytes.size()) + "\r\n";
  out.append(bytes);
  out += "\r\n";
}

// Returns the stream and the number of top-level frames in it.
std::pair<std::string, std::size_t> reply_mix(bool with_large_bulk) {
  // Each round adds 60 scalar frames, one array and one map, so 50 rounds give 3100 frames, or
  // 3101 with the large bulk.
  std::string stream;
  std::size_t frames = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) {
      append_bulk(stream, "value:" + std::to_string(round * 100 + i));
      stream += ":" + std::to_string(round * 7919 + i) + "\r\n";
      stream += "+OK\r\n";
      frames += 3;
    }
    stream += "*100\r\n";
    for (int i = 0; i < 100; ++i) append_bulk(stream, "member-" + std::to_string(i));
    // A map header counts pairs, not values: %4 is followed by four keys and four doubles. Header
    // and loop bound must change together, as for the array above.
    stream += "%4\r\n";
    for (int i = 0; i < 4; ++i) {
      append_bulk(stream, "field" + std::to_string(i));
      stream += ",1." + std::to_string(i) + "\r\n";
    }
    // The array and the map count once each; their elements are not top-level frames.
    frames += 2;
  }
  if (with_large_bulk) {
    append_bulk(stream, std::string(1 << 20, 'x'));
    frames += 1;
  }
  return {stream, frames};
}

// Arguments: chunk size (0: the whole stream at once, otherwise socket-sized
// reads) and whether a 1 MiB bulk string is in the mix.
void parse_mix(benchmark::State& state) {
  auto [stream, expected] = reply_mix(state.range(1) != 0);
  auto const chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Parser parser;
    Value value;
    std::size_t frames = 0;
    std::size_t begin = 0;  // first unconsumed byte
    // The parser sees only the bytes from `begin` to `end`, as if the rest had not arrived yet.
    std::size_t end = chunk == 0 ? stream.size() : std::min(chunk, stream.size());
    while (begin < stream.size()) {
      auto step = parser.feed(std::string_view(stream).substr(begin, end - begin), value);
      // Bytes the parser did not consume stay in the window and are offered again with the next
      // feed.
      begin += step.consumed;
      if (step.status == Parser::Status::Frame) {
        ++frames;
        benchmark::DoNotOptimize(value);
      } else if (step.status == Parser::Status::NeedMore) {
        // Asking for more at the end of the stream leaves the loop, and the frame count then
        // exposes the shortfall. With chunk 0 `end` is already there, so it is never advanced by
        // zero.
        if (end == stream.size()) break;
        end = std::min(end + chunk, stream.size());
      } else {
        state.SkipWithError("parse failed");
        break;
      }
    }
    if (frames != expected) state.SkipWithError("frame count mismatch");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(expected));
}

// Three chunk sizes times two mixes make six runs; the order of the lists must match range(0) and
// range(1).
BENCHMARK(parse_mix)
    ->ArgsProduct({{0, 16 * 1024, 64 * 1024}, {0, 1}})
    ->ArgNames({"chunk", "large"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
