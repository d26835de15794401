// The bytes read from a socket that the parser has not consumed yet: the
// start of a frame not complete yet, kept between reads. While a long bulk
// string is awaited, the next read can land straight behind that start (a
// direct read), so its bytes are not copied on their way to the parser.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kesta::redis {

class ReadBuffer {
 public:
  // What the parser reads next: the kept bytes followed by `bytes` just read
  // into a buffer of the caller's (no copy when nothing is kept).
  std::string_view with_kept(std::string_view bytes);

  // Space for a direct read when `pending` bytes of a bulk string are still
  // awaited (the parser was last fed exactly what is kept); empty when an
  // ordinary read is due.
  std::span<char> direct_space(std::size_t pending);
  // What the parser reads after `n` bytes landed in direct_space().
  std::string_view direct_input(std::size_t n) const noexcept;

  // The parser used `used` bytes of `input` (from with_kept or
  // direct_input); the rest is kept for the next read.
  void keep_unused(std::string_view input, std::size_t used);

  // After a fault: nothing is kept.
  void clear() noexcept;

 private:
  // Back from direct reads: the kept bytes move to `leftover_`.
  void leave_direct();

  std::string leftover_;            // the kept bytes, between ordinary reads
  bool input_is_leftover_ = false;  // with_kept() handed out leftover_
  // The buffer of direct reads: the kept start of the frame, then the
  // read. Never zero-filled, and kept for the next long reply.
  std::unique_ptr<char[]> direct_;
  std::size_t direct_capacity_ = 0;
  std::size_t direct_kept_ = 0;
  bool in_direct_ = false;  // the kept bytes are in direct_, not leftover_
};

}  // namespace kesta::redis
