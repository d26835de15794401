/*
 * Turns RESP bytes into Value trees, one frame per call. feed picks a reader by the type byte; a
 * scalar goes straight into its parent or the caller's value, while a header with elements to come
 * pushes a level on stack_. settle then walks back down the stack and closes the levels that are
 * complete. A reader moves the position only past a finished item, so after NeedMore the next
 * input must start at the unfinished item's type byte; line_scanned_ relies on that. Skipped
 * levels use the same stack but leave only a count and their first error.
 */
#include "redis/resp/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

// Header lines that hold only a number are short; waiting longer than this
// for their CRLF means the stream is garbage.
constexpr std::size_t kMaxNumberLine = 32;
constexpr std::size_t kMaxDoubleLine = 1024;

// A length header of "?": the value arrives in chunks.
constexpr std::int64_t kStreamed = -2;

enum class LineStatus { Ok, NeedMore, Bad, TooLong };

// Reads the line that starts after the type byte at `pos`. `scanned` counts
// the bytes after the type byte that an earlier feed searched without
// finding the LF; it is updated when the line is still incomplete.
LineStatus find_line(std::string_view input, std::size_t pos, std::size_t max_length,
                     std::size_t& scanned, std::string_view& text, std::size_t& next) {
  // For ":12\r\n" at pos 0, start is 1 and the LF sits at 4, so text is "12" and next is 5.
  std::size_t start = pos + 1;
  std::size_t available = input.size() - start;
  // The line, its CR and its LF.
  std::size_t window = std::min(available, max_length + 2);
  std::size_t from = std::min(scanned, window);
  char const* found = nullptr;
  if (window - from <= kMaxNumberLine + 2) {
    // Header lines are a few bytes long; a plain loop beats the call.
    for (char const *p = input.data() + start + from, *end = input.data() + start + window;
         p != end; ++p) {
      if (*p == '\n') {
        found = p;
        break;
      }
    }
  } else {
    found = static_cast<char const*>(std::memchr(input.data() + start + from, '\n', window - from));
  }
  if (found == nullptr) {
    // With a max_length of 32, 34 bytes without an LF fail, while 33 still wait for more.
    if (available >= max_length + 2) return LineStatus::TooLong;
    // The window covers all available bytes here, so the next feed resumes at the first new one.
    scanned = window;
    return LineStatus::NeedMore;
  }
  // The count belongs to this line alone; left over, it would make the search for the next line's
  // LF start too late.
  scanned = 0;
  std::size_t newline = static_cast<std::size_t>(found - input.data());
  // An LF right after the type byte leaves no room for a CR, and the byte before it would be the
  // type byte itself.
  if (newline == start || input[newline - 1] != '\r') return LineStatus::Bad;
  text = input.substr(start, newline - 1 - start);
  next = newline + 1;
  return LineStatus::Ok;
}

// Call only after payload_ready returned true, which puts both bytes inside the input. For
// "$3\r\nfoo\r\n", start is 4 and the bytes at 7 and 8 are checked.
bool payload_terminated(std::string_view input, std::size_t start, std::int64_t length) {
  std::size_t end = start + static_cast<std::size_t>(length);
  return input[end] == '\r' && input[end + 1] == '\n';
}

// A length header: digits, "-1" for the RESP2 nulls, or "?" for streamed.
std::optional<std::int64_t> parse_length(std::string_view text) noexcept {
  if (text == "?") return kStreamed;
  if (text == "-1") return -1;
  // Other signed numbers are refused, so a literal "-2" cannot pass for kStreamed.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  return text::parse_int64(text);
}

std::optional<double> parse_double(std::string_view text) {
  if (text == "nan" || text == "-nan") return std::numeric_limits<double>::quiet_NaN();
  return text::parse_double(text);
}

// One sign is optional but at least one digit must follow, so "-12" passes and "-" does not.
bool is_big_number(std::string_view text) noexcept {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string describe_byte(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto byte = static_cast<unsigned char>(c);
  std::string text = "0x";
  text.push_back(kHex[byte >> 4]);
  text.push_back(kHex[byte & 15]);
  return text;
}

Type aggregate_type(char marker) noexcept {
  switch (marker) {
    case '%':
      return Type::Map;
    case '~':
      return Type::Set;
    case '>':
      return Type::Push;
    case '|':
      return Type::Map;  // attribute, dropped
    default:
      return Type::Array;
  }
}

}  // namespace

Parser::Parser(ParserLimits limits) : limits_(limits) { stack_.reserve(8); }

Parser::Read Parser::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  pending_bulk_ = 0;
  line_scanned_ = 0;
  stack_.clear();
  return Read::Failed;
}

// Call before the new level is pushed, since the stack's size serves as its depth. A reply
// expected as Scalar is skipped for "*3" but built for "*1"; a further "*1" inside that one is
// skipped.
Parser::Partial::Keep Parser::keep_for(std::int64_t elements, bool& skip_root) const noexcept {
  skip_root = false;
  if (stack_.empty()) {
    if (!skips_aggregate(frame_shape_, 0, frame_in_list_, elements)) return Partial::Keep::Build;
    skip_root = true;
    return Partial::Keep::Skip;
  }
  Partial const& top = stack_.back();
  if (top.keep != Partial::Keep::Build) return top.keep;
  if (top.kind == Partial::Kind::Attribute) return Partial::Keep::Drop;
  if (!skips_aggregate(frame_shape_, stack_.size(), frame_in_list_, elements)) {
    return Partial::Keep::Build;
  }
  skip_root = true;
  return Partial::Keep::Skip;
}

// Errors inside attributes are not noted, as those levels are Drop. The error has to move out of
// scratch_ because slot resets it for the next leaf.
void Parser::note_skipped_leaf() {
  if (stack_.empty() || stack_.back().keep != Partial::Keep::Skip) return;
  if (scratch_.is_error() && !skipped_error_) skipped_error_ = std::move(scratch_);
}

void Parser::start_skipping(Partial& level) {
  // Nothing inside it is being skipped: its skipped parts have closed.
  skipped_error_.reset();
  // The elements built so far may already hold an error, at any depth; it is copied before they
  // are cleared, as failure points into them.
  for (Value const& element : level.value.elements) {
    if (Value const* failure = find_error(element)) {
      skipped_error_ = *failure;
      break;
    }
  }
  level.value.elements = {};
  level.keep = Partial::Keep::Skip;
  level.skip_root = true;
  // Counts the two elements already seen, so read_stream_end can still tell whether a map has an
  // odd number.
  level.remaining = 2;
}

// A built level moves out whole. One that is not built gives null unless it is the root of its
// skipped part: for "*3" with an error in it, that root becomes an array of that error and a Nil.
Value* Parser::handed_on(Partial& done, Value& holder) {
  if (done.keep == Partial::Keep::Build) {
    holder = std::move(done.value);
    return &holder;
  }
  if (!done.skip_root) return nullptr;
  // Two elements, so that it reads as "more than one" wherever the count
  // still matters, and its first error fails the call as the real one would.
  holder = Value{};
  holder.type = done.value.type;
  holder.elements.resize(2);
  if (skipped_error_) holder.elements.front() = std::move(*skipped_error_);
  skipped_error_.reset();
  return &holder;
}

// Each pass closes at most one level. For "*1", "*1", ":5", the integer brings the inner array to
// zero, that array moves into the outer one, which reaches zero too, and the whole moves to out.
bool Parser::settle(Value* finished, Value& out) {
  for (;;) {
    if (stack_.empty()) {
      if (finished != nullptr) out = std::move(*finished);
      return true;
    }
    Partial& top = stack_.back();
    if (top.kind == Partial::Kind::Streamed) {
      if (top.keep != Partial::Keep::Build) {
        // A streamed level is closed by its "." and not by a count, so this only tallies.
        ++top.remaining;
        return false;
      }
      if (finished != nullptr) top.value.elements.push_back(std::move(*finished));
      if (top.skip_from_two && top.value.elements.size() == 2) start_skipping(top);
      return false;
    }
    if (finished != nullptr && top.keep == Partial::Keep::Build) {
      top.value.elements.push_back(std::move(*finished));
    }
    if (--top.remaining != 0) return false;
    // An attribute only annotates the value after it.
    bool const attribute = top.kind == Partial::Kind::Attribute;
    // top refers into stack_, so the level must be moved out before pop_back destroys it.
    Partial done = std::move(top);
    stack_.pop_back();
    // The level below is not counted down, and at the top no frame is reported: the annotated
    // value is still to come.
    if (attribute) return false;
    finished = handed_on(done, handed_);
  }
}

// Call once the item is checked and complete: a built parent gains the element at once, so a
// NeedMore after it would add a second one on the retry. The reference holds only until the
// parent's elements or the stack change.
Value& Parser::slot(Value& out) {
  if (stack_.empty()) {
    out = Value{};
    return out;
  }
  Partial& top = stack_.back();
  if (top.keep != Partial::Keep::Build) {
    scratch_ = Value{};
    return scratch_;
  }
  return top.value.elements.emplace_back();
}

// Each search for a line's end resumes where the last feed left it.
bool Parser::take_line(Cursor const& at, std::size_t max_length, Line& line, Read& stop) {
  auto status = find_line(at.input, at.pos, max_length, line_scanned_, line.text, line.next);
  if (status == LineStatus::Ok) return true;
  if (status == LineStatus::NeedMore) {
    stop = Read::NeedMore;
  } else if (status == LineStatus::TooLong) {
    stop = fail("line without CRLF is too long");
  } else {
    stop = fail("line not terminated by CRLF");
  }
  return false;
}

// For "$5\r\nhel" the payload starts at 4 and the item needs 11 bytes in all; 7 are there, so the
// hint is 4, the missing "lo" and its CRLF.
bool Parser::payload_ready(Cursor const& at, std::size_t start, std::int64_t length) {
  std::size_t end = start + static_cast<std::size_t>(length) + 2;
  if (end > at.input.size()) {
    pending_bulk_ = end - at.input.size();
    return false;
  }
  return true;
}

Parser::Step Parser::feed(std::string_view input, Value& out) {
  if (failed_) return {Status::Failed, 0};
  pending_bulk_ = 0;
  Cursor at{input, 0};
  for (;;) {
    if (at.pos >= input.size()) return {Status::NeedMore, at.pos};
    Read read;
    if (!stack_.empty() && stack_.back().kind == Partial::Kind::StreamedString) {
      read = read_chunk(at, out);  // inside a streamed string only chunks may follow
    } else {
      switch (char const marker = input[at.pos]) {
        case '+':
        case '-':
        case '(':
        case ':':
        case ',':
        case '#':
        case '_':
          read = read_line_item(at, out);
          break;
        case '$':
        case '!':
        case '=':
          read = read_bulk(at, out);
          break;
        case '*':
        case '%':
        case '~':
        case '>':
        case '|':
          read = read_aggregate(at, out);
          break;
        case '.':
          read = read_stream_end(at, out);
          break;
        default:
          read = fail("invalid type byte " + describe_byte(marker));
      }
    }
    switch (read) {
      case Read::Leaf:
        // The leaf is already in its slot, so settle gets no value and only counts it.
        if (settle(nullptr, out)) return {Status::Frame, at.pos};
        break;
      case Read::Open:
        break;
      case Read::Frame:
        return {Status::Frame, at.pos};
      case Read::NeedMore:
        return {Status::NeedMore, at.pos};
      case Read::Failed:
        return {Status::Failed, 0};
    }
  }
}

// Simple strings, errors, big numbers, integers, doubles, booleans, null.
Parser::Read Parser::read_line_item(Cursor& at, Value& out) {
  char const marker = at.input[at.pos];
  std::size_t const max_length = marker == ':' || marker == '#' || marker == '_' ? kMaxNumberLine
                                 : marker == ','                                 ? kMaxDoubleLine
                                                 : limits_.max_line_length;
  Line line;
  Read stop = Read::NeedMore;
  if (!take_line(at, max_length, line, stop)) return stop;
  switch (marker) {
    case ':': {
      auto value = text::parse_int64(line.text);
      if (!value) return fail("invalid integer");
      Value& leaf = slot(out);
      leaf.type = Type::Integer;
      leaf.integer = *value;
      break;
    }
    case ',': {
      auto value = parse_double(line.text);
      if (!value) return fail("invalid double");
      Value& leaf = slot(out);
      leaf.type = Type::Double;
      leaf.number = *value;
      break;
    }
    case '#': {
      if (line.text != "t" && line.text != "f") return fail("invalid boolean");
      Value& leaf = slot(out);
      leaf.type = Type::Boolean;
      leaf.boolean = line.text == "t";
      break;
    }
    case '_':
      if (!line.text.empty()) return fail("invalid null");
      slot(out);
      break;
    default: {
      if (marker == '(' && !is_big_number(line.text)) return fail("invalid big number");
      Value& leaf = slot(out);
      leaf.type = marker == '+'   ? Type::SimpleString
                  : marker == '-' ? Type::SimpleError
                                  : Type::BigNumber;
      // Text outside built levels is not copied, except an error's, which may become the part's
      // first error.
      if (building() || marker == '-') leaf.bytes.assign(line.text);
      if (marker == '-') note_skipped_leaf();
    }
  }
  at.pos = line.next;
  return Read::Leaf;
}

// Bulk strings, bulk errors and verbatim strings; "$?" opens a streamed string.
Parser::Read Parser::read_bulk(Cursor& at, Value& out) {
  char const marker = at.input[at.pos];
  Line line;
  Read stop = Read::NeedMore;
  if (!take_line(at, kMaxNumberLine, line, stop)) return stop;
  auto length = parse_length(line.text);
  if (!length) return fail("invalid bulk length");
  if (*length == kStreamed) {
    if (marker != '$') return fail("streamed form not allowed here");
    Partial level;
    level.kind = Partial::Kind::StreamedString;
    level.value.type = Type::BulkString;
    // building() is false only with a level on the stack, so back() is valid. skip_root stays
    // false: the level around the string counts it but receives no value.
    if (!building()) level.keep = stack_.back().keep;
    stack_.push_back(std::move(level));
    at.pos = line.next;
    return Read::Open;
  }
  if (*length == -1) {
    if (marker != '$') return fail("invalid bulk length");
    slot(out);  // the RESP2 null bulk string
    at.pos = line.next;
    return Read::Leaf;
  }
  if (*length > limits_.max_bulk_length) return fail("bulk length exceeds the limit");
  if (marker == '=' && *length < 4) return fail("verbatim string without its format");
  // The header is not consumed yet and is read again on the next feed.
  if (!payload_ready(at, line.next, *length)) return Read::NeedMore;
  if (!payload_terminated(at.input, line.next, *length))
    return fail("bulk string not terminated by CRLF");
  std::size_t skip = 0;
  if (marker == '=') {
    // For "=7\r\ntxt:abc\r\n" the colon is at offset 3 of the payload, and the 3 bytes after it
    // are kept.
    if (at.input[line.next + 3] != ':') return fail("verbatim string without its format");
    skip = 4;
  }
  Value& leaf = slot(out);
  leaf.type = marker == '$' ? Type::BulkString : marker == '!' ? Type::BulkError : Type::Verbatim;
  // A part that is not built keeps only its first error's text.
  bool const kept = building() || (marker == '!' && !skipped_error_);
  if (kept) {
    leaf.bytes.assign(at.input.data() + line.next + skip, static_cast<std::size_t>(*length) - skip);
  }
  if (marker == '!') note_skipped_leaf();
  at.pos = line.next + static_cast<std::size_t>(*length) + 2;
  return Read::Leaf;
}

// Arrays, maps, sets, pushes and attributes, counted or streamed.
Parser::Read Parser::read_aggregate(Cursor& at, Value& out) {
  char const marker = at.input[at.pos];
  Line line;
  Read stop = Read::NeedMore;
  if (!take_line(at, kMaxNumberLine, line, stop)) return stop;
  auto count = parse_length(line.text);
  if (!count) return fail("invalid aggregate length");
  // An aggregate's header stands alone, so it is consumed here; no path below waits for more
  // bytes.
  at.pos = line.next;
  if (*count == -1) {
    if (marker == '>' || marker == '|') return fail("invalid aggregate length");
    slot(out);  // the RESP2 null array
    return Read::Leaf;
  }
  // The new level would be one more than the stack holds: a limit of 2 lets two open levels stand
  // and refuses a counted or streamed header inside them, even an empty one.
  if (stack_.size() >= limits_.max_depth) return fail("nesting deeper than the limit");
  if (*count > limits_.max_aggregate_length) return fail("aggregate length exceeds the limit");
  // The shape is fixed at the outermost header, so expect called midway through a reply affects
  // only the next. A leading attribute is passed over, as the reply's own header comes after it.
  if (stack_.empty() && marker != '|') {
    // Pushes come unasked, so the caller's shape is not theirs.
    frame_shape_ = marker == '>' ? ReplyShape::Any : shape_;
    frame_in_list_ = marker == '*' || marker == '~';
  }
  Partial level;
  level.value.type = aggregate_type(marker);
  if (marker == '|') {
    if (*count == kStreamed) return fail("streamed form not allowed here");
    // Pushed with nothing remaining, the level would count down to -1 and not close.
    if (*count == 0) return Read::Open;
    level.kind = Partial::Kind::Attribute;
    level.keep = Partial::Keep::Drop;
    level.remaining = *count * 2;
    stack_.push_back(std::move(level));
    return Read::Open;
  }
  if (*count == kStreamed) {
    // A streamed aggregate's count is unknown until its end: skipped where
    // any count reads the same, or from its second element where only one
    // would read otherwise.
    level.kind = Partial::Kind::Streamed;
    level.keep = keep_for(1, level.skip_root);
    if (level.skip_root) skipped_error_.reset();
    // For Scalar, a top-level "*?" is built with one element and skipped from the second on.
    level.skip_from_two = level.keep == Partial::Keep::Build &&
                          skips_aggregate(frame_shape_, stack_.size(), frame_in_list_, 2);
    stack_.push_back(std::move(level));
    return Read::Open;
  }
  // An empty aggregate is finished at its header and goes in as a leaf that has only a type.
  if (*count == 0) {
    slot(out).type = level.value.type;
    return Read::Leaf;
  }
  // Map entries count twice, so "%2" waits for 4 elements and keep_for sees 4 as well.
  level.remaining = marker == '%' ? *count * 2 : *count;
  level.keep = keep_for(level.remaining, level.skip_root);
  // Nested skipped levels share skipped_error_, so it is cleared only at the root; clearing it
  // deeper would lose an earlier error.
  if (level.skip_root) skipped_error_.reset();
  // Nothing is reserved for the announced elements: they grow as they
  // arrive, so a header alone (or nested ones) costs no memory.
  stack_.push_back(std::move(level));
  return Read::Open;
}

// The "." that closes a streamed aggregate.
Parser::Read Parser::read_stream_end(Cursor& at, Value& out) {
  Line line;
  Read stop = Read::NeedMore;
  if (!take_line(at, kMaxNumberLine, line, stop)) return stop;
  if (!line.text.empty() || stack_.empty() || stack_.back().kind != Partial::Kind::Streamed) {
    return fail("unexpected end of streamed aggregate");
  }
  Partial& top = stack_.back();
  std::size_t const seen = top.keep == Partial::Keep::Build
                               ? top.value.elements.size()
                               : static_cast<std::size_t>(top.remaining);
  if (top.value.type == Type::Map && seen % 2 != 0) {
    return fail("streamed map with a key but no value");
  }
  at.pos = line.next;
  Partial done = std::move(top);
  stack_.pop_back();
  // Even a null value is passed to settle, because the level below must still count this one.
  return settle(handed_on(done, handed_), out) ? Read::Frame : Read::Open;
}

// One ";N" chunk of a streamed string; ";0" ends it.
Parser::Read Parser::read_chunk(Cursor& at, Value& out) {
  // A header "$?" followed by ";4" with "Hell", ";1" with "o" and then ";0" gives "Hello".
  if (at.input[at.pos] != ';')
    return fail("streamed string chunk expected, found " + describe_byte(at.input[at.pos]));
  Line line;
  Read stop = Read::NeedMore;
  if (!take_line(at, kMaxNumberLine, line, stop)) return stop;
  auto length = parse_length(line.text);
  if (!length || *length < 0) return fail("invalid streamed string chunk length");
  Partial& top = stack_.back();
  bool const built = top.keep == Partial::Keep::Build;
  // The closing ";0" has no payload and no second CRLF, so the string is complete after this line.
  if (*length == 0) {
    at.pos = line.next;
    Partial done = std::move(top);
    stack_.pop_back();
    return settle(handed_on(done, handed_), out) ? Read::Frame : Read::Open;
  }
  std::int64_t const so_far =
      built ? static_cast<std::int64_t>(top.value.bytes.size()) : top.remaining;
  // Subtracting instead of adding keeps a huge announced length from overflowing the sum. With a
  // limit of 10 and 8 bytes so far, a chunk of 2 fits and one of 3 fails.
  if (so_far > limits_.max_bulk_length - *length) {
    return fail("streamed string exceeds the bulk length limit");
  }
  // Nothing has been appended yet, so reading this chunk again on the next feed cannot duplicate
  // bytes.
  if (!payload_ready(at, line.next, *length)) return Read::NeedMore;
  if (!payload_terminated(at.input, line.next, *length))
    return fail("chunk not terminated by CRLF");
  if (built) {
    top.value.bytes.append(at.input.data() + line.next, static_cast<std::size_t>(*length));
  } else {
    top.remaining += *length;
  }
  at.pos = line.next + static_cast<std::size_t>(*length) + 2;
  return Read::Open;
}

}  // namespace kesta::redis
