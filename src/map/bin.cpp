/*
 * Turns a Bin, which is a number, text or raw bytes, into the bytes or text a command needs, and
 * Bins into a flat list. Numbers go through one formatter, so both byte forms agree. bytes_of and
 * elements copy only where they must: they return a view or reference into the value itself or
 * into a scratch object the caller supplies.
 */
#include "src/map/bin.hpp"

#include "redis/text/number.hpp"

namespace kesta::map {

namespace {

// Merges the lambdas into one callable, so that std::visit picks the branch by the type held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Length of the valid UTF-8 sequence starting at `at`, or 0 when invalid.
std::size_t valid_sequence(std::string_view s, std::size_t at) {
  auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char const lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before any byte past the lead is read; a sequence cut off by the end counts as
  // invalid.
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string to_bytes(Bin const& value) {
  return std::visit(Overload{
                        [](double number) { return redis::text::format_number(number); },
                        [](std::string const& text) { return text; },
                        [](BufferBytes const& buffer) { return buffer.bytes; },
                        [](ArrayBytes const& array) { return array.bytes; },
                    },
                    value);
}

// The view lasts only as long as value and scratch do, and until scratch is changed.
std::string_view bytes_of(Bin const& value, std::string& scratch) {
  return std::visit(Overload{
                        [&](double number) -> std::string_view {
                          scratch = redis::text::format_number(number);
                          return scratch;
                        },
                        [](std::string const& text) -> std::string_view { return text; },
                        [](BufferBytes const& buffer) -> std::string_view { return buffer.bytes; },
                        [](ArrayBytes const& array) -> std::string_view { return array.bytes; },
                    },
                    value);
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t const length = valid_sequence(bytes, at);
    if (length == 0) {
      // One U+FFFD per bad byte: E2 82 41 gives two and then `A`, as 82 cannot lead either.
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string to_text(Bin const& value) {
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return repair_utf8(to_bytes(value));
}

// A lone Bin is copied into scratch, replacing its old content; the reference must not outlive
// either argument.
BinList const& elements(Bins const& values, BinList& scratch) {
  if (auto const* list = std::get_if<BinList>(&values)) return *list;
  scratch.assign(1, std::get<Bin>(values));
  return scratch;
}

}  // namespace kesta::map
