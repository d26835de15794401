#include "redis/resp/parser.hpp"

#include "redis/text/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace kesta::redis {

namespace {

// Header lines that hold only a number are short; waiting longer than this
// for their CRLF means the stream is garbage.
constexpr std::size_t kMaxNumberLine = 32;
constexpr std::size_t kMaxDoubleLine = 1024;

// A length header of "?": the value arrives in chunks.
constexpr std::int64_t kStreamed = -2;

enum class LineStatus { Ok, NeedMore, Bad, TooLong };

struct Line {
  std::string_view text;  // without the type byte and the CRLF
  std::size_t next = 0;   // offset just after the CRLF
};

// Reads the line that starts after the type byte at `pos`. `scanned` counts
// the bytes after the type byte that an earlier feed searched without
// finding the LF; it is updated when the line is still incomplete.
LineStatus find_line(std::string_view input, std::size_t pos, std::size_t max_length,
                     std::size_t& scanned, Line& line) {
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
    if (available >= max_length + 2) return LineStatus::TooLong;
    scanned = window;
    return LineStatus::NeedMore;
  }
  scanned = 0;
  std::size_t newline = static_cast<std::size_t>(found - input.data());
  if (newline == start || input[newline - 1] != '\r') return LineStatus::Bad;
  line.text = input.substr(start, newline - 1 - start);
  line.next = newline + 1;
  return LineStatus::Ok;
}

// A length header: digits, "-1" for the RESP2 nulls, or "?" for streamed.
std::optional<std::int64_t> parse_length(std::string_view text) noexcept {
  if (text == "?") return kStreamed;
  if (text == "-1") return -1;
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  return text::parse_int64(text);
}

std::optional<double> parse_double(std::string_view text) {
  if (text == "nan" || text == "-nan") return std::numeric_limits<double>::quiet_NaN();
  return text::parse_double(text);
}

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

Parser::Step Parser::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  pending_bulk_ = 0;
  line_scanned_ = 0;
  stack_.clear();
  return {Status::Failed, 0};
}

bool Parser::element_done(Value& out) {
  if (stack_.empty()) return true;  // a top-level leaf, already in `out`
  Frame& top = stack_.back();
  if (top.kind == Frame::Kind::Streamed || --top.remaining != 0) return false;
  if (top.kind == Frame::Kind::Attribute) {
    stack_.pop_back();
    return false;
  }
  Value done = std::move(top.value);
  stack_.pop_back();
  return deliver(std::move(done), out);
}

bool Parser::deliver(Value&& value, Value& out) {
  Value current = std::move(value);
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.kind != Frame::Kind::Attribute) top.value.elements.push_back(std::move(current));
    if (top.kind == Frame::Kind::Streamed || --top.remaining != 0) return false;
    if (top.kind == Frame::Kind::Attribute) {
      // An attribute only annotates the value after it.
      stack_.pop_back();
      return false;
    }
    current = std::move(top.value);
    stack_.pop_back();
  }
  out = std::move(current);
  return true;
}

Parser::Step Parser::feed(std::string_view input, Value& out) {
  if (failed_) return {Status::Failed, 0};
  pending_bulk_ = 0;
  std::size_t const size = input.size();
  std::size_t pos = 0;

  // Each search for a line's end resumes where the last feed left it.
  auto read_line = [this](std::string_view in, std::size_t at, std::size_t max_length, Line& line) {
    return find_line(in, at, max_length, line_scanned_, line);
  };
  auto need_more = [&]() { return Step{Status::NeedMore, pos}; };
  auto line_failure = [&](LineStatus status) {
    if (status == LineStatus::NeedMore) return need_more();
    if (status == LineStatus::TooLong) return fail("line without CRLF is too long");
    return fail("line not terminated by CRLF");
  };
  // Waits for `length` bytes of payload and its CRLF after `start`.
  auto payload_ready = [&](std::size_t start, std::int64_t length) {
    std::size_t end = start + static_cast<std::size_t>(length) + 2;
    if (end > size) {
      pending_bulk_ = end - size;
      return false;
    }
    return true;
  };
  auto payload_terminated = [&](std::size_t start, std::int64_t length) {
    std::size_t end = start + static_cast<std::size_t>(length);
    return input[end] == '\r' && input[end + 1] == '\n';
  };

  for (;;) {
    if (pos >= size) return need_more();

    // Inside a streamed string only chunks may follow.
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::StreamedString) {
      if (input[pos] != ';')
        return fail("streamed string chunk expected, found " + describe_byte(input[pos]));
      Line line;
      if (auto status = read_line(input, pos, kMaxNumberLine, line); status != LineStatus::Ok) {
        return line_failure(status);
      }
      auto length = parse_length(line.text);
      if (!length || *length < 0) return fail("invalid streamed string chunk length");
      Frame& top = stack_.back();
      if (*length == 0) {
        pos = line.next;
        Value done = std::move(top.value);
        stack_.pop_back();
        if (deliver(std::move(done), out)) return {Status::Frame, pos};
        continue;
      }
      if (static_cast<std::int64_t>(top.value.bytes.size()) > limits_.max_bulk_length - *length) {
        return fail("streamed string exceeds the bulk length limit");
      }
      if (!payload_ready(line.next, *length)) return need_more();
      if (!payload_terminated(line.next, *length)) return fail("chunk not terminated by CRLF");
      top.value.bytes.append(input.data() + line.next, static_cast<std::size_t>(*length));
      pos = line.next + static_cast<std::size_t>(*length) + 2;
      continue;
    }

    // Where the next leaf goes: straight into its parent, or into `out`.
    auto slot = [&]() -> Value& {
      if (stack_.empty()) {
        out = Value{};
        return out;
      }
      Frame& top = stack_.back();
      if (top.kind == Frame::Kind::Attribute) {
        scratch_ = Value{};
        return scratch_;
      }
      return top.value.elements.emplace_back();
    };

    char const marker = input[pos];
    Line line;
    switch (marker) {
      case '+':
      case '-':
      case '(': {
        auto status = read_line(input, pos, limits_.max_line_length, line);
        if (status != LineStatus::Ok) return line_failure(status);
        if (marker == '(' && !is_big_number(line.text)) return fail("invalid big number");
        Value& leaf = slot();
        leaf.type = marker == '+'   ? Type::SimpleString
                    : marker == '-' ? Type::SimpleError
                                    : Type::BigNumber;
        leaf.bytes.assign(line.text);
        pos = line.next;
        break;
      }
      case ':': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        auto value = text::parse_int64(line.text);
        if (!value) return fail("invalid integer");
        Value& leaf = slot();
        leaf.type = Type::Integer;
        leaf.integer = *value;
        pos = line.next;
        break;
      }
      case ',': {
        auto status = read_line(input, pos, kMaxDoubleLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        auto value = parse_double(line.text);
        if (!value) return fail("invalid double");
        Value& leaf = slot();
        leaf.type = Type::Double;
        leaf.number = *value;
        pos = line.next;
        break;
      }
      case '#': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        if (line.text != "t" && line.text != "f") return fail("invalid boolean");
        Value& leaf = slot();
        leaf.type = Type::Boolean;
        leaf.boolean = line.text == "t";
        pos = line.next;
        break;
      }
      case '_': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        if (!line.text.empty()) return fail("invalid null");
        slot();
        pos = line.next;
        break;
      }
      case '$':
      case '!':
      case '=': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        auto length = parse_length(line.text);
        if (!length) return fail("invalid bulk length");
        if (*length == kStreamed) {
          if (marker != '$') return fail("streamed form not allowed here");
          Frame frame;
          frame.kind = Frame::Kind::StreamedString;
          frame.value.type = Type::BulkString;
          stack_.push_back(std::move(frame));
          pos = line.next;
          continue;
        }
        if (*length == -1) {
          if (marker != '$') return fail("invalid bulk length");
          slot();  // the RESP2 null bulk string
          pos = line.next;
          break;
        }
        if (*length > limits_.max_bulk_length) return fail("bulk length exceeds the limit");
        if (marker == '=' && *length < 4) return fail("verbatim string without its format");
        if (!payload_ready(line.next, *length)) return need_more();
        if (!payload_terminated(line.next, *length))
          return fail("bulk string not terminated by CRLF");
        std::size_t skip = 0;
        if (marker == '=') {
          if (input[line.next + 3] != ':') return fail("verbatim string without its format");
          skip = 4;
        }
        Value& leaf = slot();
        leaf.type = marker == '$'   ? Type::BulkString
                    : marker == '!' ? Type::BulkError
                                    : Type::Verbatim;
        leaf.bytes.assign(input.data() + line.next + skip,
                          static_cast<std::size_t>(*length) - skip);
        pos = line.next + static_cast<std::size_t>(*length) + 2;
        break;
      }
      case '*':
      case '%':
      case '~':
      case '>':
      case '|': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        auto count = parse_length(line.text);
        if (!count) return fail("invalid aggregate length");
        pos = line.next;
        if (*count == -1) {
          if (marker == '>' || marker == '|') return fail("invalid aggregate length");
          slot();  // the RESP2 null array
          break;
        }
        if (stack_.size() >= limits_.max_depth) return fail("nesting deeper than the limit");
        if (*count > limits_.max_aggregate_length)
          return fail("aggregate length exceeds the limit");
        Frame frame;
        frame.value.type = aggregate_type(marker);
        if (marker == '|') {
          if (*count == kStreamed) return fail("streamed form not allowed here");
          if (*count == 0) continue;
          frame.kind = Frame::Kind::Attribute;
          frame.remaining = *count * 2;
          stack_.push_back(std::move(frame));
          continue;
        }
        if (*count == kStreamed) {
          frame.kind = Frame::Kind::Streamed;
          stack_.push_back(std::move(frame));
          continue;
        }
        if (*count == 0) {
          slot().type = frame.value.type;
          break;
        }
        frame.remaining = marker == '%' ? *count * 2 : *count;
        // Nothing is reserved for the announced elements: they grow as they
        // arrive, so a header alone (or nested ones) costs no memory.
        stack_.push_back(std::move(frame));
        continue;
      }
      case '.': {
        auto status = read_line(input, pos, kMaxNumberLine, line);
        if (status != LineStatus::Ok) return line_failure(status);
        if (!line.text.empty() || stack_.empty() || stack_.back().kind != Frame::Kind::Streamed) {
          return fail("unexpected end of streamed aggregate");
        }
        if (stack_.back().value.type == Type::Map && stack_.back().value.elements.size() % 2 != 0) {
          return fail("streamed map with a key but no value");
        }
        pos = line.next;
        Value done = std::move(stack_.back().value);
        stack_.pop_back();
        if (deliver(std::move(done), out)) return {Status::Frame, pos};
        continue;
      }
      default:
        return fail("invalid type byte " + describe_byte(marker));
    }
    if (element_done(out)) return {Status::Frame, pos};
  }
}

}  // namespace kesta::redis
