// Coercion of reply values into result forms. A failure is a client error of
// the parse kind (or not found, for nil where a number was wanted) with the
// exact details texts callers see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "adapter/results.hpp"
#include "redis/resp/reply_shape.hpp"
#include "redis/resp/value.hpp"
#include "redis/result.hpp"

namespace kesta::adapter {

using redis::Error;
using redis::Result;
using redis::Value;

// Any reply is accepted and dropped.
inline redis::Status to_nothing(Value&&) { return redis::Done{}; }

Result<Text> to_text(Value&& reply);
Result<OptionalText> to_optional_text(Value&& reply);
Result<std::int64_t> to_int64(Value&& reply);
Result<std::uint32_t> to_count(Value&& reply);
Result<double> to_double(Value&& reply);
Result<std::optional<double>> to_optional_double(Value&& reply);
Result<bool> to_bool(Value&& reply);
Result<std::optional<bool>> to_optional_bool(Value&& reply);

// Never fails: strings give their bytes, the queued status "QUEUED", every
// other reply absent.
OptionalBytes to_bytes(Value&& reply);
// Outer absence (nil, empty array) first, then to_bytes.
DoublyOptionalBytes to_doubly_optional_bytes(Value&& reply);

// nil: empty list; array: one element each; any other value: one element.
Result<std::vector<OptionalText>> to_optional_text_list(Value&& reply);
Result<std::vector<OptionalBytes>> to_bytes_list(Value&& reply);
Result<std::vector<bool>> to_bool_list(Value&& reply);

// Flat (RESP2) or nested (RESP3) WITHSCORES replies.
Result<std::vector<ScoredMember>> to_scored_members(Value&& reply);

// XREADGROUP replies: nil, an array of [key, entries], or a map.
Result<StreamReadResult> to_stream_read(Value&& reply);

namespace detail {

template <auto F, auto G>
constexpr bool same_function() noexcept {
  if constexpr (std::is_same_v<decltype(F), decltype(G)>) {
    return F == G;
  } else {
    return false;
  }
}

template <auto F, auto... G>
constexpr bool one_of() noexcept {
  return (same_function<F, G>() || ...);
}

}  // namespace detail

// What a coercion reads of a reply: the parser skips what it does not, and
// what it skips yields the same result or error. Any other coercion sees
// every reply whole.
template <auto Coerce>
constexpr redis::ReplyShape reply_shape_of() noexcept {
  if constexpr (detail::one_of<Coerce, &to_nothing, &to_text, &to_optional_text, &to_int64,
                               &to_count, &to_double, &to_optional_double, &to_bool,
                               &to_optional_bool, &to_bytes, &to_doubly_optional_bytes>()) {
    return redis::ReplyShape::Scalar;
  } else if constexpr (detail::one_of<Coerce, &to_optional_text_list, &to_bytes_list,
                                      &to_bool_list>()) {
    return redis::ReplyShape::ScalarList;
  } else if constexpr (detail::one_of<Coerce, &to_scored_members>()) {
    return redis::ReplyShape::ScalarPairs;
  } else {
    return redis::ReplyShape::Any;
  }
}

}  // namespace kesta::adapter
