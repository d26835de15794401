/*
 * Queues requests for one socket and pairs incoming replies with them by order alone, without
 * doing I/O. push fills waiting_, prepare_write turns it into wire bytes and moves the requests to
 * written_, and consume gives the parser's frames to the front of written_. Input arrives through
 * feed or, for long bulk strings, through direct_read_space followed by feed_direct; the two
 * routes hand the unparsed tail over between leftover_ and direct_. A protocol fault sets failed_,
 * and feed then reports that fault again.
 */
#include "redis/connection/multiplexer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kesta::redis {

Multiplexer::Multiplexer(ParserLimits limits) : parser_(limits) {}

void Multiplexer::push(RequestPtr request) {
  // Replies left from an earlier attempt must go, since consume counts replies.size() against
  // expected_replies().
  request->replies.clear();
  waiting_.push_back(std::move(request));
}

std::size_t Multiplexer::prepare_write(std::string& out) {
  std::size_t taken = 0;
  while (!waiting_.empty()) {
    RequestPtr request = std::move(waiting_.front());
    waiting_.pop_front();
    request->append_wire(out);
    ++request->attempts;
    // When frames are kept raw no reply is matched, so the request is let go once its bytes are in
    // `out`.
    if (!keep_frames_) written_.push_back(std::move(request));
    ++taken;
  }
  return taken;
}

void Multiplexer::consume(std::string_view input, std::size_t& used, Fed& fed) {
  while (used < input.size()) {
    Value frame;
    Parser::Step step = parser_.feed(input.substr(used), frame);
    used += step.consumed;
    if (step.status == Parser::Status::Failed) {
      fed.fault = Error{ErrorKind::Protocol, parser_.error()};
      return;
    }
    if (step.status == Parser::Status::NeedMore) return;
    if (keep_frames_) {
      fed.frames.push_back(std::move(frame));
      continue;
    }
    if (frame.type == Type::Push) continue;
    if (written_.empty()) {
      fed.fault = Error{ErrorKind::Protocol, "Unexpected reply from the server."};
      return;
    }
    Request& request = *written_.front();
    request.replies.push_back(std::move(frame));
    // A request expecting three replies stays at the front for two frames and moves to
    // fed.answered on the third.
    if (request.replies.size() >= request.expected_replies()) {
      fed.answered.push_back(std::move(written_.front()));
      written_.pop_front();
    }
  }
}

Multiplexer::Fed Multiplexer::feed(std::string_view bytes) {
  leave_direct();
  Fed fed;
  if (failed_) {
    fed.fault = Error{ErrorKind::Protocol, parser_.error()};
    return fed;
  }
  std::size_t used = 0;
  // With nothing kept, the input is parsed in place and just its unused tail is copied.
  if (leftover_.empty()) {
    consume(bytes, used, fed);
    if (!fed.fault) leftover_.assign(bytes.substr(used));
  } else {
    leftover_.append(bytes);
    consume(leftover_, used, fed);
    if (!fed.fault) leftover_.erase(0, used);
  }
  if (fed.fault) {
    failed_ = true;
    leftover_.clear();
  }
  return fed;
}

namespace {

// Smaller bulk strings are read in ordinary chunks.
constexpr std::size_t kDirectReadFrom = 64 * 1024;

}  // namespace

std::span<char> Multiplexer::direct_read_space() {
  if (failed_) return {};
  // The parser was last fed exactly what is kept, so `pending` counts from
  // its end.
  std::size_t const pending = parser_.pending_bulk_bytes();
  if (in_direct_) {
    if (pending == 0) {
      leave_direct();  // what is kept now is the start of a short line
      return {};
    }
  } else {
    if (pending < kDirectReadFrom) return {};
    if (direct_capacity_ < leftover_.size() + pending) {
      // With 20 bytes kept and 100000 pending the buffer gets 100020; the caller reads into the
      // 100000 bytes from offset 20, so the long string does not pass through leftover_.
      direct_ = std::make_unique_for_overwrite<char[]>(leftover_.size() + pending);
      direct_capacity_ = leftover_.size() + pending;
    }
    std::copy(leftover_.begin(), leftover_.end(), direct_.get());
    direct_kept_ = leftover_.size();
    leftover_.clear();
    in_direct_ = true;
  }
  if (direct_capacity_ < direct_kept_ + pending) {
    auto larger = std::make_unique_for_overwrite<char[]>(direct_kept_ + pending);
    std::copy(direct_.get(), direct_.get() + direct_kept_, larger.get());
    direct_ = std::move(larger);
    direct_capacity_ = direct_kept_ + pending;
  }
  return {direct_.get() + direct_kept_, pending};
}

// `n` is the number of bytes just written at the start of the span from direct_read_space, and
// must not exceed its size.
Multiplexer::Fed Multiplexer::feed_direct(std::size_t n) {
  std::string_view const input(direct_.get(), direct_kept_ + n);
  Fed fed;
  std::size_t used = 0;
  consume(input, used, fed);
  if (fed.fault) {
    failed_ = true;
    in_direct_ = false;
    direct_kept_ = 0;
    return fed;
  }
  // Until the long string is complete nothing is consumed, and nothing moves.
  std::size_t const rest = input.size() - used;
  if (used > 0 && rest > 0) std::copy(input.begin() + used, input.end(), direct_.get());
  direct_kept_ = rest;
  return fed;
}

void Multiplexer::leave_direct() {
  if (!in_direct_) return;
  leftover_.assign(direct_.get(), direct_kept_);
  direct_kept_ = 0;
  in_direct_ = false;
}

Multiplexer::Unanswered Multiplexer::take_unanswered() {
  Unanswered all;
  all.written.assign(std::make_move_iterator(written_.begin()),
                     std::make_move_iterator(written_.end()));
  all.waiting.assign(std::make_move_iterator(waiting_.begin()),
                     std::make_move_iterator(waiting_.end()));
  written_.clear();
  waiting_.clear();
  return all;
}

}  // namespace kesta::redis
