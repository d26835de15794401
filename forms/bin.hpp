// The scalar argument of every command: a number, a string, or bytes from a
// Buffer or a Uint8Array. Each kind is kept apart because each is encoded
// its own way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kesta::forms {

// Bytes copied out of a Node Buffer when the call was made.
struct BufferBytes {
  std::string bytes;
};
// Bytes copied out of a Uint8Array when the call was made.
struct ArrayBytes {
  std::string bytes;
};

using Bin = std::variant<double, std::string, BufferBytes, ArrayBytes>;

// An array of Bin, or one string or Buffer.
using BinList = std::vector<Bin>;
using Bins = std::variant<BinList, Bin>;

using BinPair = std::pair<Bin, Bin>;
using Pairs = std::vector<BinPair>;

// The bytes a Bin is sent as: numbers as their decimal text (integral values
// saturate to 64 bits), strings as UTF-8, Buffer and Uint8Array as is.
std::string to_bytes(Bin const& value);
// The same bytes without a copy: a view of the value's own bytes, or of
// `scratch` holding a number's text.
std::string_view bytes_of(Bin const& value, std::string& scratch);
// The same bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string to_text(Bin const& value);

// Bins as their list of elements: one element for a single value.
BinList const& elements(Bins const& values, BinList& scratch);

}  // namespace kesta::forms
