// Where a byte string stops being UTF-8, described for error messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesta::map {

// Absent for valid UTF-8. Otherwise, for the first bad sequence, either
//   "invalid utf-8 sequence of N bytes from index I"
// (N: how many bytes of it were read before it went wrong, 1 to 3) or
//   "incomplete utf-8 byte sequence from index I"
// when the bytes end inside a sequence that was valid so far.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace kesta::map
