// Native result forms that replies are coerced into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kesta::client {

using Bytes = std::string;
using OptionalBytes = std::optional<Bytes>;          // absent: JavaScript undefined
using OptionalText = std::optional<std::string>;     // absent: JavaScript null
using DoublyOptionalBytes = std::optional<OptionalBytes>;  // outer absent: null

struct ScoredMember {
  OptionalBytes member;
  double score = 0.0;
};

struct StreamEntry {
  std::string id;
  std::vector<std::pair<OptionalBytes, OptionalBytes>> fields;
};

struct StreamRead {
  OptionalBytes key;
  std::vector<StreamEntry> entries;
};

using StreamReadResult = std::vector<StreamRead>;

// smismember: a list when the members were an array, else one boolean.
using BoolOrList = std::variant<std::vector<bool>, bool>;

}  // namespace kesta::client
