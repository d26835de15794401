/*
 * Queues requests for one connection, hands out their bytes and pairs the replies read back with
 * them in write order. push() fills waiting_, prepare_write() moves requests on to written_, and
 * consume() pops them from its front once their replies are complete. Both feeds end in
 * consume_and_keep(), which keeps an unfinished frame's bytes or sets failed_.
 */
#include "redis/wire/multiplexer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kesta::redis {

Multiplexer::Multiplexer(ParserLimits limits) : parser_(limits) {}

void Multiplexer::push(RequestPtr request) {
  // Replies left from an earlier attempt would count toward expected_replies() and complete the
  // request too early.
  request->replies.clear();
  waiting_.push_back(std::move(request));
}

template <class Write>
std::size_t Multiplexer::take_waiting(Write&& write) {
  std::size_t taken = 0;
  while (!waiting_.empty()) {
    RequestPtr request = std::move(waiting_.front());
    waiting_.pop_front();
    write(request);
    // Counted when the bytes are handed over, before any socket write has succeeded.
    ++request->attempts;
    if (!keep_frames_) written_.push_back(std::move(request));
    ++taken;
  }
  return taken;
}

std::size_t Multiplexer::prepare_write(std::string& out) {
  return take_waiting([&](RequestPtr const& request) { request->append_wire(out); });
}

std::size_t Multiplexer::prepare_write(WritePlan& plan) {
  return take_waiting([&](RequestPtr const& request) { plan.add(request); });
}

void Multiplexer::consume(std::string_view input, std::size_t& used, Fed& fed) {
  while (used < input.size()) {
    Value frame;
    bool const typed = !keep_frames_ && !written_.empty();
    // Chosen anew for each frame: a lone command with `asking` reads its first reply as Any, its
    // second as reply_shape.
    parser_.expect(typed ? written_.front()->next_reply_shape() : ReplyShape::Any);
    Parser::Step step = parser_.feed(input.substr(used), frame);
    used += step.consumed;
    if (step.status == Parser::Status::Failed) {
      // Requests completed earlier in the same input stay in `answered` beside the fault.
      fed.fault = Error{ErrorKind::Protocol, parser_.error()};
      return;
    }
    if (step.status == Parser::Status::NeedMore) return;
    if (keep_frames_) {
      fed.frames.push_back(std::move(frame));
      continue;
    }
    // Tested before written_.empty(), so a push arriving with no request outstanding is no fault.
    if (frame.type == Type::Push) {
      fed.pushes.push_back(std::move(frame));
      continue;
    }
    if (written_.empty()) {
      fed.fault = Error{ErrorKind::Protocol, "Unexpected reply from the server."};
      return;
    }
    Request& request = *written_.front();
    request.replies.push_back(std::move(frame));
    // With `asking` and one command, two replies are expected: the first leaves the request in
    // front, the second completes it.
    if (request.replies.size() >= request.expected_replies()) {
      fed.answered.push_back(std::move(written_.front()));
      written_.pop_front();
    }
  }
}

Multiplexer::Fed Multiplexer::feed(std::string_view bytes) {
  std::string_view const input = buffer_.with_kept(bytes);
  Fed fed;
  if (failed_) {
    fed.fault = Error{ErrorKind::Protocol, parser_.error()};
    return fed;
  }
  consume_and_keep(input, fed);
  return fed;
}

std::span<char> Multiplexer::direct_read_space() {
  // Without direct space the next read goes through feed(), which reports the fault again.
  if (failed_) return {};
  return buffer_.direct_space(parser_.pending_bulk_bytes());
}

Multiplexer::Fed Multiplexer::feed_direct(std::size_t n) {
  Fed fed;
  consume_and_keep(buffer_.direct_input(n), fed);
  return fed;
}

// A fault poisons the connection's reader for good; otherwise the start of an
// unfinished frame is kept for the next read.
void Multiplexer::consume_and_keep(std::string_view input, Fed& fed) {
  std::size_t used = 0;
  consume(input, used, fed);
  if (fed.fault) {
    failed_ = true;
    buffer_.clear();
  } else {
    buffer_.keep_unused(input, used);
  }
}

Multiplexer::Unanswered Multiplexer::take_unanswered() {
  Unanswered all;
  all.written.assign(std::make_move_iterator(written_.begin()),
                     std::make_move_iterator(written_.end()));
  all.waiting.assign(std::make_move_iterator(waiting_.begin()),
                     std::make_move_iterator(waiting_.end()));
  // The moved-from pointers are null but still counted until cleared.
  written_.clear();
  waiting_.clear();
  return all;
}

}  // namespace kesta::redis
