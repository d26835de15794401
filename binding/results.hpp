// Writing native result forms as JavaScript values, on the JavaScript
// thread. Absence is null for text, numbers and booleans, but undefined for
// bytes: callers can tell the two apart.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/module_error.hpp"
#include "client/results.hpp"
#include "redis/result.hpp"

namespace kesta::binding {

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

 private:
  static constexpr std::size_t kInline = 40;
  std::array<char, kInline> short_{};
  std::size_t size_ = 0;
  bool is_long_ = false;
  std::string long_;
};
using OptionalText = std::optional<Text>;

Expected<napi_value> to_js(napi_env env, redis::Done);
Expected<napi_value> to_js(napi_env env, std::uint32_t count);
Expected<napi_value> to_js(napi_env env, std::int64_t number);
Expected<napi_value> to_js(napi_env env, double number);
Expected<napi_value> to_js(napi_env env, bool flag);
Expected<napi_value> to_js(napi_env env, std::optional<double> number);
Expected<napi_value> to_js(napi_env env, std::optional<bool> flag);
Expected<napi_value> to_js(napi_env env, Text text);
Expected<napi_value> to_js(napi_env env, OptionalText text);
// Bytes become a Uint8Array over the same memory when the host allows it.
Expected<napi_value> to_js(napi_env env, client::OptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, client::DoublyOptionalBytes bytes);
Expected<napi_value> to_js(napi_env env, std::vector<OptionalText> list);
Expected<napi_value> to_js(napi_env env, std::vector<client::OptionalBytes> list);
Expected<napi_value> to_js(napi_env env, std::vector<client::ScoredMember> list);
Expected<napi_value> to_js(napi_env env, std::vector<bool> list);
Expected<napi_value> to_js(napi_env env, client::BoolOrList flags);
Expected<napi_value> to_js(napi_env env, client::StreamReadResult streams);

Expected<napi_value> bytes_to_uint8array(napi_env env, std::string bytes);

// The coercions of the client hand out plain strings for text; these keep
// the distinction.
OptionalText as_text(client::OptionalText text);
std::vector<OptionalText> as_text(std::vector<client::OptionalText> list);

}  // namespace kesta::binding
