// The bounds and the LIMIT clause of the score-range methods, read from
// their options object (min, max, limit, offset).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "forms/option_map.hpp"
#include "redis/result.hpp"

namespace kesta::forms {

struct Limit {
  std::int64_t offset = 0;
  std::int64_t count = -1;
};

struct ScoreRange {
  std::string min = "-inf";  // as sent
  std::string max = "+inf";
  std::optional<Limit> limit;  // absent: no LIMIT clause
};

// A decimal signed 64-bit integer: an optional sign, then digits only. The
// error's details are the whole message callers see (no kind label).
redis::Result<std::int64_t> parse_int64(std::string_view text);

// Fails only on a malformed limit or offset string (limit is read first).
redis::Result<ScoreRange> score_range(OptionMap const& options);

}  // namespace kesta::forms
