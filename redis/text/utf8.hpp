// UTF-8, the one reading of it: which bytes are valid (no overlong forms,
// no surrogates, nothing past U+10FFFF), where they stop being valid, and
// how code points and UTF-16 text are written in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesta::redis::text {

bool is_utf8(std::string_view bytes) noexcept;

// Absent for valid UTF-8. Otherwise, for the first bad sequence, either
//   "invalid utf-8 sequence of N bytes from index I"
// (N: how many bytes of it were read before it went wrong, 1 to 3) or
//   "incomplete utf-8 byte sequence from index I"
// when the bytes end inside a sequence that was valid so far.
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with every byte that does not start a valid sequence replaced by
// U+FFFD.
std::string repair_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code);

// UTF-16 as the host writes strings in UTF-8: a surrogate without its
// partner becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// The same, appended to `out`.
void append_utf16_as_utf8(std::string& out, std::u16string_view units);

}  // namespace kesta::redis::text
