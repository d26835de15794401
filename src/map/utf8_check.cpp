/*
 * Scans bytes from the front and describes the first place where they stop being UTF-8. utf8_error
 * takes the length from the lead byte, then checks the second byte against a range that depends on
 * that lead and later ones against the general range. The index reported is the byte offset where
 * the sequence starts, not that of the bad byte.
 */
#include "src/map/utf8_check.hpp"

namespace kesta::map {

namespace {

// The length a lead byte announces; 0 for bytes that cannot lead.
std::size_t announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte must fall in; it excludes overlong forms,
// surrogates and values past U+10FFFF.
bool second_fits(unsigned char lead, unsigned char second) {
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return second >= low && second <= high;
}

bool continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

std::string invalid(std::size_t length, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
         std::to_string(index);
}

std::string incomplete(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  auto const at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t index = 0;
  while (index < bytes.size()) {
    unsigned char const lead = at(index);
    std::size_t const length = announced_length(lead);
    if (length == 0) return invalid(1, index);
    for (std::size_t i = 1; i < length; ++i) {
      // Comes before the read it guards; E2 82 at the end is incomplete, while E2 28 is invalid
      // even there.
      if (index + i >= bytes.size()) return incomplete(index);
      bool const fits = i == 1 ? second_fits(lead, at(index + i)) : continuation(at(index + i));
      // i counts the bytes that fitted, lead included: E2 82 41 gives 2.
      if (!fits) return invalid(i, index);
    }
    index += length;
  }
  return std::nullopt;
}

}  // namespace kesta::map
