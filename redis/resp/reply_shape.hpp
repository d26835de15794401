// Which parts of a reply its reader can use. A typed call turns a reply of
// the wrong shape into the same error (or absence) whatever its elements
// are, so the parser reads such parts without building them: a hostile
// reply to GET announcing 2^31 elements costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesta::redis {

enum class ReplyShape : std::uint8_t {
  Any,          // every part is built
  Scalar,       // one string or number (a one-element array stands for it)
  ScalarList,   // a list of such values
  ScalarPairs,  // a list of pairs of such values, flat or nested
};

// Whether an aggregate header is read without building it. `depth` counts
// the aggregates around it (0: the reply itself); `elements` is its count,
// two per map entry; `in_list` says whether the reply is an array or a set.
// Below the level where the reader looks at values one by one, only an
// aggregate's type matters; at that level also whether it has 0, 1 or more
// elements (absence, a one-element array standing for its element).
constexpr bool skips_aggregate(ReplyShape shape, std::size_t depth, bool in_list,
                               std::int64_t elements) noexcept {
  std::size_t level = 0;
  switch (shape) {
    case ReplyShape::Any:
      return false;
    case ReplyShape::Scalar:
      break;
    case ReplyShape::ScalarList:
      level = in_list ? 1 : 0;
      break;
    case ReplyShape::ScalarPairs:
      level = in_list ? 2 : 0;
      break;
  }
  if (depth < level) return false;
  return depth == level ? elements >= 2 : elements >= 1;
}

}  // namespace kesta::redis
