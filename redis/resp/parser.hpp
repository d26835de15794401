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
  // whose completed elements are kept across feeds: one level of the stack,
  // not a reply (a reply is what Status::Frame hands out).
  struct Partial {
    enum class Kind : std::uint8_t { Counted, Streamed, Attribute, StreamedString };
    Value value;
    std::int64_t remaining = 0;  // elements still expected (Counted, Attribute)
    Kind kind = Kind::Counted;
  };

  // How reading one item ended. Leaf: a value is in its slot and closes
  // whatever it completes. Open: a header was consumed (or a chunk appended)
  // and the next item follows. Frame: a whole top-level frame is in `out`.
  enum class Read : std::uint8_t { Leaf, Open, Frame, NeedMore, Failed };

  struct Cursor {
    std::string_view input;
    std::size_t pos = 0;  // first byte not yet consumed
  };

  struct Line {
    std::string_view text;  // without the type byte and the CRLF
    std::size_t next = 0;   // offset just after the CRLF
  };

  // One reader per item family; each starts at the type byte under `at.pos`
  // and moves `at.pos` past what it consumed.
  Read read_line_item(Cursor& at, Value& out);   // + - ( : , # _
  Read read_bulk(Cursor& at, Value& out);        // $ ! =
  Read read_aggregate(Cursor& at, Value& out);   // * % ~ > |
  Read read_stream_end(Cursor& at, Value& out);  // .
  Read read_chunk(Cursor& at, Value& out);       // ; inside a streamed string

  // Reads the line after the type byte at `at.pos`. False when the line is
  // unfinished or malformed; `stop` then says how the feed ends.
  bool take_line(Cursor const& at, std::size_t max_length, Line& line, Read& stop);
  // Waits for `length` bytes of payload and its CRLF after `start`.
  bool payload_ready(Cursor const& at, std::size_t start, std::int64_t length);
  // Where the next leaf goes: straight into its parent, or into `out`.
  Value& slot(Value& out);
  // Hands a finished aggregate to the level below it, closing every level
  // it completes. True when a whole top-level frame is now in `out`.
  bool deliver(Value&& value, Value& out);
  // The same for a leaf already written into its parent (or into `out`).
  bool element_done(Value& out);
  Read fail(std::string message);

  ParserLimits limits_;
  std::vector<Partial> stack_;
  Value scratch_;  // leaves of attributes, which are dropped
  std::size_t pending_bulk_ = 0;
  // Bytes of the unfinished line at the start of the next input already
  // searched for its LF, so a long line costs linear time across feeds.
  std::size_t line_scanned_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace kesta::redis
