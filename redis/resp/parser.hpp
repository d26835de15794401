// Incremental RESP2/RESP3 parser. Sans-I/O: feed it bytes, get frames.
// A protocol error poisons the parser; the connection is then dropped and a
// fresh parser is used for the next connection, never resynchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp/value.hpp"

namespace kesta::redis {

struct ParserLimits {
  std::size_t max_depth = 1024;                        // nesting of aggregates
  std::int64_t max_bulk_length = 512LL * 1024 * 1024;  // server's own proto-max-bulk-len
  std::int64_t max_aggregate_length = (1LL << 32);     // elements announced by one header
  // Simple strings, errors and big numbers: far above any status or error a
  // server sends; longer texts come as bulk strings, which have their own limit.
  std::size_t max_line_length = 8 * 1024 * 1024;
};

class Parser {
 public:
  enum class Status { NeedMore, Frame, Failed };

  struct Step {
    Status status;
    std::size_t consumed;  // bytes of `input` used; the caller drops them
  };

  explicit Parser(ParserLimits limits = {});

  // Parses from the start of `input`. On Frame, `out` holds one complete
  // top-level frame (attributes are skipped; push frames come out with
  // Type::Push). On NeedMore, every complete element seen so far has been
  // consumed and kept; call again with the rest plus more bytes (the search
  // for the end of an unfinished line resumes where it stopped). On Failed,
  // error() describes the fault and every later call fails.
  Step feed(std::string_view input, Value& out);

  bool failed() const noexcept { return failed_; }
  std::string const& error() const noexcept { return error_; }

  // A hint for the reader: bytes still needed to finish the bulk string
  // being waited for, or 0.
  std::size_t pending_bulk_bytes() const noexcept { return pending_bulk_; }

 private:
  // Internal state is the parser author's; keep the public members above.

  // An aggregate (or streamed string) whose header has been consumed and
  // whose completed elements are kept across feeds.
  struct Frame {
    enum class Kind : std::uint8_t { Counted, Streamed, Attribute, StreamedString };
    Value value;
    std::int64_t remaining = 0;  // elements still expected (Counted, Attribute)
    Kind kind = Kind::Counted;
  };

  // Hands a finished aggregate to the frame below it, closing every frame
  // it completes. True when a whole top-level frame is now in `out`.
  bool deliver(Value&& value, Value& out);
  // The same for a leaf already written into its parent (or into `out`).
  bool element_done(Value& out);
  Step fail(std::string message);

  ParserLimits limits_;
  std::vector<Frame> stack_;
  Value scratch_;  // leaves of attributes, which are dropped
  std::size_t pending_bulk_ = 0;
  // Bytes of the unfinished line at the start of the next input already
  // searched for its LF, so a long line costs linear time across feeds.
  std::size_t line_scanned_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace kesta::redis
