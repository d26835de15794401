#include "redis/resp/value.hpp"

namespace kesta::redis {

// Recursion is bounded by the parser's depth limit, as is the destructor's.
Value const* find_error(Value const& v) noexcept {
  if (v.is_error()) return &v;
  for (auto const& element : v.elements) {
    if (auto const* found = find_error(element)) return found;
  }
  return nullptr;
}

}  // namespace kesta::redis
