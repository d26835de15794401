/*
 * Packs the entries' bulk strings into one buffer and finds each entry again by its end offset.
 */
#include "forms/encoded_entries.hpp"

#include "redis/resp/encoder.hpp"

namespace kesta::forms {

void EncodedEntries::add_bulk(std::string_view bytes) { redis::append_bulk(bulks_, bytes); }

void EncodedEntries::add(Pairs const& pairs) {
  // Shared by field and value: each view is appended before the next bytes_of can overwrite it.
  std::string scratch;
  for (auto const& [field, value] : pairs) {
    add_bulk(bytes_of(field, scratch));
    add_bulk(bytes_of(value, scratch));
  }
  end_entry(pairs.size());
}

std::string_view EncodedEntries::bulks(std::size_t i) const noexcept {
  // With ends 20 and 50, entry 1 is substr(20, 30); i must be below size().
  std::size_t const begin = i == 0 ? 0 : entries_[i - 1].end;
  return std::string_view(bulks_).substr(begin, entries_[i].end - begin);
}

}  // namespace kesta::forms
