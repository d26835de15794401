// Stream entries read from their JavaScript forms straight into the bulk
// strings of their fields and values, so a batch of them is encoded once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "forms/bin.hpp"

namespace kesta::forms {

class EncodedEntries {
 public:
  struct Entry {
    std::size_t end;    // where its bulk strings end in bulks()
    std::size_t pairs;  // its field-value pairs
  };

  // One field or value of the entry being read.
  void add_bulk(std::string_view bytes);
  // The bulks added since the last entry are one entry of `pairs` pairs.
  void end_entry(std::size_t pairs) { entries_.push_back(Entry{bulks_.size(), pairs}); }
  void add(Pairs const& pairs);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  Entry const& entry(std::size_t i) const noexcept { return entries_[i]; }
  // Entry i's bulk strings, ready for the wire.
  std::string_view bulks(std::size_t i) const noexcept;
  std::size_t bytes() const noexcept { return bulks_.size(); }

 private:
  std::string bulks_;
  std::vector<Entry> entries_;
};

}  // namespace kesta::forms
