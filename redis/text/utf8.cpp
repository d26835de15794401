/*
 * Judges, repairs and writes UTF-8. The checking side rests on sequence_at, which classifies the
 * one sequence starting at an index; is_utf8, utf8_error and repair_utf8 walk the bytes with it
 * and differ in what they do at a bad one. The writing side rests on append_utf8, to which the
 * UTF-16 conversion hands one code point at a time after joining surrogate pairs. No state
 * outlives a call.
 */
#include "redis/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kesta::redis::text {

namespace {

enum class Verdict { Valid, Invalid, Incomplete };

struct Sequence {
  Verdict verdict;
  // Valid: the sequence's length. Invalid: how many of its bytes were read
  // before it went wrong.
  std::size_t length;
};

// The length a lead byte announces; 0 for bytes that cannot lead.
std::size_t announced_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0xF5 upward would pass U+10FFFF,
  // so neither group leads.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte must fall in excludes overlong forms,
// surrogates and values past U+10FFFF.
bool second_fits(unsigned char lead, unsigned char second) noexcept {
  unsigned char low = 0x80, high = 0xBF;
  // E0 A0 80 is U+0800, the first code point that needs three bytes; a smaller second byte would
  // be overlong.
  if (lead == 0xE0) low = 0xA0;
  // ED A0 80 would be U+D800, the first surrogate.
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return second >= low && second <= high;
}

bool continuation(unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

Sequence sequence_at(std::string_view bytes, std::size_t index) noexcept {
  auto const at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char const lead = at(index);
  std::size_t const length = announced_length(lead);
  if (length == 0) return {Verdict::Invalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    // Checked before the byte is read: E2 82 at the end of the input gives Incomplete with length
    // 2.
    if (index + i >= bytes.size()) return {Verdict::Incomplete, i};
    bool const fits = i == 1 ? second_fits(lead, at(index + i)) : continuation(at(index + i));
    if (!fits) return {Verdict::Invalid, i};
  }
  return {Verdict::Valid, length};
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t index = 0;
  while (index < bytes.size()) {
    // Eight ASCII bytes at a time: most replies are plain text.
    if (bytes.size() - index >= 8) {
      std::uint64_t word;
      // Copied because the index need not be aligned for a 64-bit load; byte order does not
      // matter, since the mask tests the top bit of each byte.
      std::memcpy(&word, bytes.data() + index, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        index += 8;
        continue;
      }
    }
    Sequence const sequence = sequence_at(bytes, index);
    if (sequence.verdict != Verdict::Valid) return false;
    index += sequence.length;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    Sequence const sequence = sequence_at(bytes, index);
    switch (sequence.verdict) {
      case Verdict::Valid:
        index += sequence.length;
        break;
      case Verdict::Invalid:
        return "invalid utf-8 sequence of " + std::to_string(sequence.length) +
               " bytes from index " + std::to_string(index);
      case Verdict::Incomplete:
        return "incomplete utf-8 byte sequence from index " + std::to_string(index);
    }
  }
  return std::nullopt;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t index = 0;
  while (index < bytes.size()) {
    Sequence const sequence = sequence_at(bytes, index);
    if (sequence.verdict == Verdict::Valid) {
      out.append(bytes.substr(index, sequence.length));
      index += sequence.length;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte forward, however many were read: E2 82 41 becomes two U+FFFD and then A.
      ++index;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  append_utf16_as_utf8(out, units);
  return out;
}

void append_utf16_as_utf8(std::string& out, std::u16string_view units) {
  out.reserve(out.size() + units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t const unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For D83D DE00, 0x3D << 10 is 0xF400, and adding 0x200 and 0x10000 gives U+1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only this unit is used up, so whatever follows a lone high surrogate is still read on its
      // own.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
}

}  // namespace kesta::redis::text
