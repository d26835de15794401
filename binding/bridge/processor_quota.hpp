// A cgroup's CPU quota as whole processors: what a container limited to N
// processors without pinning gives the process. Pure parsing, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "redis/text/number.hpp"

namespace kesta::binding {

namespace quota_detail {

inline std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Whole processors in quota / period, at least one; none for no limit.
inline std::optional<unsigned> whole(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) noexcept {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  std::int64_t const count = *quota / *period;
  if (count >= 1 << 20) return std::nullopt;
  return count < 1 ? 1u : static_cast<unsigned>(count);
}

}  // namespace quota_detail

// cgroup v2 cpu.max: "max 100000" (no limit) or "250000 100000" (2).
inline std::optional<unsigned> quota_from_cpu_max(std::string_view text) noexcept {
  text = quota_detail::trimmed(text);
  std::size_t const space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return quota_detail::whole(redis::text::parse_int64(text.substr(0, space)),
                             redis::text::parse_int64(quota_detail::trimmed(text.substr(space + 1))));
}

// cgroup v1: cpu.cfs_quota_us ("-1": no limit) and cpu.cfs_period_us.
inline std::optional<unsigned> quota_from_cfs(std::string_view quota, std::string_view period) noexcept {
  return quota_detail::whole(redis::text::parse_int64(quota_detail::trimmed(quota)),
                             redis::text::parse_int64(quota_detail::trimmed(period)));
}

}  // namespace kesta::binding
