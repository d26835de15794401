/*
 * Keeps the unparsed tail of a connection's input between reads. Ordinarily it sits in leftover_;
 * once a long string is pending, direct_space moves it to direct_ so that later reads land right
 * behind it, until nothing is pending or an ordinary read calls with_kept. After parsing,
 * keep_unused must get the same input that with_kept or direct_input returned, since used counts
 * from its start.
 */
#include "redis/wire/read_buffer.hpp"

#include <algorithm>

namespace kesta::redis {

namespace {

// Smaller bulk strings are read in ordinary chunks.
constexpr std::size_t kDirectReadFrom = 64 * 1024;

}  // namespace

std::string_view ReadBuffer::with_kept(std::string_view bytes) {
  leave_direct();
  input_is_leftover_ = !leftover_.empty();
  if (!input_is_leftover_) return bytes;
  leftover_.append(bytes);
  return leftover_;
}

std::span<char> ReadBuffer::direct_space(std::size_t pending) {
  if (in_direct_) {
    if (pending == 0) {
      leave_direct();  // what is kept now is the start of a short line
      return {};
    }
  } else {
    if (pending < kDirectReadFrom) return {};
    if (direct_capacity_ < leftover_.size() + pending) {
      direct_ = std::make_unique_for_overwrite<char[]>(leftover_.size() + pending);
      direct_capacity_ = leftover_.size() + pending;
    }
    std::copy(leftover_.begin(), leftover_.end(), direct_.get());
    direct_kept_ = leftover_.size();
    leftover_.clear();
    in_direct_ = true;
  }
  // No growth while pending shrinks by as much as direct_kept_ grew, as their sum stays the same.
  if (direct_capacity_ < direct_kept_ + pending) {
    auto larger = std::make_unique_for_overwrite<char[]>(direct_kept_ + pending);
    std::copy(direct_.get(), direct_.get() + direct_kept_, larger.get());
    direct_ = std::move(larger);
    direct_capacity_ = direct_kept_ + pending;
  }
  return {direct_.get() + direct_kept_, pending};
}

std::string_view ReadBuffer::direct_input(std::size_t n) const noexcept {
  return {direct_.get(), direct_kept_ + n};
}

void ReadBuffer::keep_unused(std::string_view input, std::size_t used) {
  if (in_direct_) {
    // Until the long string is complete nothing is consumed, and nothing moves.
    std::size_t const rest = input.size() - used;
    // Copying forward over itself works because the target lies before the source.
    if (used > 0 && rest > 0) std::copy(input.begin() + used, input.end(), direct_.get());
    direct_kept_ = rest;
  } else if (input_is_leftover_) {
    // The input is leftover_ itself here, so cutting its front is enough.
    leftover_.erase(0, used);
  } else {
    leftover_.assign(input.substr(used));
  }
}

void ReadBuffer::clear() noexcept {
  leftover_.clear();
  direct_kept_ = 0;
  in_direct_ = false;
}

void ReadBuffer::leave_direct() {
  if (!in_direct_) return;
  // The allocation stays for the next long string.
  leftover_.assign(direct_.get(), direct_kept_);
  direct_kept_ = 0;
  in_direct_ = false;
}

}  // namespace kesta::redis
