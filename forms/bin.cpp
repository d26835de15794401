/*
 * Turns argument variants into bytes, text or element lists according to the alternative held.
 * bytes_of and elements avoid copies by pointing into their input, and fill the caller's scratch
 * only when the input has nothing to point at. Both input and scratch must therefore outlive the
 * result.
 */
#include "forms/bin.hpp"

#include "redis/text/number.hpp"
#include "redis/text/utf8.hpp"

namespace kesta::forms {

namespace {

// Merges lambdas into one visitor; std::visit then fails to compile if an alternative of Bin has
// no handler.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string to_bytes(Bin const& value) {
  return std::visit(Overload{
                        [](double number) { return redis::text::format_number(number); },
                        [](std::string const& text) { return text; },
                        [](BufferBytes const& buffer) { return buffer.bytes; },
                        [](ArrayBytes const& array) { return array.bytes; },
                    },
                    value);
}

std::string_view bytes_of(Bin const& value, std::string& scratch) {
  // The return types are spelled out because deduced ones would be std::string copies, leaving the
  // returned view dangling.
  return std::visit(Overload{
                        [&](double number) -> std::string_view {
                          scratch = redis::text::format_number(number);
                          return scratch;
                        },
                        [](std::string const& text) -> std::string_view { return text; },
                        [](BufferBytes const& buffer) -> std::string_view { return buffer.bytes; },
                        [](ArrayBytes const& array) -> std::string_view { return array.bytes; },
                    },
                    value);
}

std::string to_text(Bin const& value) {
  // A string is returned unrepaired; numbers and raw bytes go through the repair.
  if (auto const* text = std::get_if<std::string>(&value)) return *text;
  return redis::text::repair_utf8(to_bytes(value));
}

BinList const& elements(Bins const& values, BinList& scratch) {
  if (auto const* list = std::get_if<BinList>(&values)) return *list;
  scratch.assign(1, std::get<Bin>(values));
  return scratch;
}

}  // namespace kesta::forms
