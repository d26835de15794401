// Native result forms that replies are coerced into.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kesta::adapter {

using Bytes = std::string;
using OptionalBytes = std::optional<Bytes>;                // absent: JavaScript undefined
using DoublyOptionalBytes = std::optional<OptionalBytes>;  // outer absent: null

// Text results are a distinct type so that they are never mistaken for
// bytes, which share std::string. Short texts are kept inline: the reply's
// own string is then freed on the loop that allocated it, instead of on the
// JavaScript thread, where freeing another thread's memory takes a lock
// that thread keeps using.
class Text {
 public:
  Text() = default;
  explicit Text(std::string text) {
    if (text.size() <= kInline) {
      size_ = text.size();
      std::copy(text.begin(), text.end(), short_.begin());
    } else {
      long_ = std::move(text);
      size_ = long_.size();
      is_long_ = true;
    }
  }
  std::string_view view() const noexcept {
    return is_long_ ? std::string_view(long_) : std::string_view(short_.data(), size_);
  }
  friend bool operator==(Text const& a, Text const& b) noexcept { return a.view() == b.view(); }

 private:
  static constexpr std::size_t kInline = 40;
  std::array<char, kInline> short_{};
  std::size_t size_ = 0;
  bool is_long_ = false;
  std::string long_;
};
using OptionalText = std::optional<Text>;  // absent: JavaScript null

struct ScoredMember {
  OptionalBytes member;
  double score = 0.0;
};

struct StreamEntry {
  Text id;
  std::vector<std::pair<OptionalBytes, OptionalBytes>> fields;
};

struct StreamRead {
  OptionalBytes key;
  std::vector<StreamEntry> entries;
};

using StreamReadResult = std::vector<StreamRead>;

// smismember: a list when the members were an array, else one boolean.
using BoolOrList = std::variant<std::vector<bool>, bool>;

}  // namespace kesta::adapter
