// Commands encoded one after another into one buffer when the call is made,
// sent as they are, with what routing needs of them kept beside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::redis {

struct EncodedBatch {
  std::string wire;               // every command, in order, ready for the wire
  std::vector<std::size_t> ends;  // where each command ends in `wire`
  // The slot of every command's keys (they share one); none for keyless.
  std::optional<std::uint16_t> slot;
  // Every command only reads: the batch may be written again after a lost reply.
  bool read_only = false;
  // The argument of each command that is its key (the name is 0), if any.
  std::optional<std::size_t> key_arg;
  // Puts `prefix` in front of each command's key; the slot follows.
  void prefix_keys(std::string_view prefix);

  std::size_t size() const noexcept { return ends.size(); }
  // Marks the bytes appended since the last command as one command.
  void end_command() { ends.push_back(wire.size()); }
  std::string_view command(std::size_t i) const noexcept {
    std::size_t const begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(wire).substr(begin, ends[i] - begin);
  }
};

}  // namespace kesta::redis
