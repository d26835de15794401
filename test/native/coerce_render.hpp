// A coercion's outcome as text, so that outcomes of every result form
// compare and print alike (the shape tests and the parser fuzz target).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter/coerce.hpp"

namespace kesta::adapter::testing_render {

inline std::string render(redis::Done) { return "done"; }
inline std::string render(bool b) { return b ? "true" : "false"; }
inline std::string render(std::int64_t n) { return std::to_string(n); }
inline std::string render(std::uint32_t n) { return std::to_string(n); }
inline std::string render(double d) { return d == d ? std::to_string(d) : "nan"; }
inline std::string render(Text const& t) { return "'" + std::string(t.view()) + "'"; }
inline std::string render(std::string const& s) { return "'" + s + "'"; }
inline std::string render(ScoredMember const& m);
template <class T>
std::string render(std::optional<T> const& o) {
  return o ? "some " + render(*o) : "none";
}
template <class T>
std::string render(std::vector<T> const& list) {
  std::string text = "[";
  for (auto const& item : list) text += render(static_cast<T const&>(item)) + " ";
  return text + "]";
}
inline std::string render(ScoredMember const& m) {
  return render(m.member) + "@" + render(m.score);
}

template <class T>
std::string render(redis::Result<T> const& r) {
  if (!r) return "error " + r.error().message();
  return render(r.value());
}

// Coercions that cannot fail return their value directly.
template <class T>
redis::Result<T> as_result(redis::Result<T> r) {
  return r;
}
template <class T>
redis::Result<T> as_result(T value) {
  return value;
}

// What a typed call gets from `reply`: its first error frame, even a nested
// one, fails it; otherwise the coercion's outcome.
template <auto Coerce>
std::string coerced(redis::Value reply) {
  if (redis::Value const* failure = redis::find_error(reply)) return "server " + failure->bytes;
  return render(as_result(Coerce(std::move(reply))));
}

}  // namespace kesta::adapter::testing_render
