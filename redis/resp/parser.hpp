// Incremental RESP2/RESP3 parser. Sans-I/O: feed it bytes, get frames.
// A protocol error poisons the parser; the connection is then dropped and a
// fresh parser is used for the next connection, never resynchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp/reply_shape.hpp"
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

  // The shape the caller reads the next reply in (a push is always built):
  // parts it cannot use are checked but not built, and come out as a stand-in
  // of two elements that reads the same (see reply_shape.hpp), holding the
  // first error frame among them if there was one. Applies from the next
  // reply header on.
  void expect(ReplyShape shape) noexcept { shape_ = shape; }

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
    // Build: elements go into `value`. Skip: a part the caller cannot use,
    // read without building (its first error is kept). Drop: inside an
    // attribute, read and forgotten.
    enum class Keep : std::uint8_t { Build, Skip, Drop };
    Value value;
    // Elements still expected (Counted, Attribute); elements (Streamed) or
    // bytes (StreamedString) seen so far when not built.
    std::int64_t remaining = 0;
    Kind kind = Kind::Counted;
    Keep keep = Keep::Build;
    bool skip_root = false;  // skipped, inside a level that is built
    // Streamed, where one element reads otherwise than two or more: built
    // until its second element, then skipped.
    bool skip_from_two = false;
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
  // Where the next leaf goes: straight into its parent, or into `out`; a
  // scratch value when the level is not built.
  Value& slot(Value& out);
  bool building() const noexcept {
    return stack_.empty() || stack_.back().keep == Partial::Keep::Build;
  }
  // A leaf read into scratch_ inside a skipped part: its first error is kept.
  void note_skipped_leaf();
  // How a new level under the current top is kept.
  Partial::Keep keep_for(std::int64_t elements, bool& skip_root) const noexcept;
  // Hands a finished level (`finished`, or nothing when it was not built or
  // its leaf is already in its slot) to the level below it, closing every
  // level it completes. True when a whole top-level frame is now in `out`.
  bool settle(Value* finished, Value& out);
  // A streamed level with two elements built starts skipping the rest.
  void start_skipping(Partial& level);
  // What a level just popped hands on, in `holder`; null when nothing.
  Value* handed_on(Partial& done, Value& holder);
  Read fail(std::string message);

  ParserLimits limits_;
  std::vector<Partial> stack_;
  Value scratch_;  // leaves of levels that are not built
  Value handed_;   // a closed level on its way to the level below
  ReplyShape shape_ = ReplyShape::Any;
  ReplyShape frame_shape_ = ReplyShape::Any;  // latched at the reply's header
  bool frame_in_list_ = false;
  std::optional<Value> skipped_error_;  // the first error of the part being skipped
  std::size_t pending_bulk_ = 0;
  // Bytes of the unfinished line at the start of the next input already
  // searched for its LF, so a long line costs linear time across feeds.
  std::size_t line_scanned_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace kesta::redis
