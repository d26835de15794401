#include "redis/connection/multiplexer.hpp"

#include <utility>

namespace kesta::redis {

Multiplexer::Multiplexer(ParserLimits limits) : parser_(limits) {}

void Multiplexer::push(RequestPtr request) {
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
    written_.push_back(std::move(request));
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
    if (frame.type == Type::Push) continue;
    if (written_.empty()) {
      fed.fault = Error{ErrorKind::Protocol, "Unexpected reply from the server."};
      return;
    }
    Request& request = *written_.front();
    request.replies.push_back(std::move(frame));
    if (request.replies.size() >= request.expected_replies()) {
      fed.answered.push_back(std::move(written_.front()));
      written_.pop_front();
    }
  }
}

Multiplexer::Fed Multiplexer::feed(std::string_view bytes) {
  Fed fed;
  if (failed_) {
    fed.fault = Error{ErrorKind::Protocol, parser_.error()};
    return fed;
  }
  std::size_t used = 0;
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

std::vector<RequestPtr> Multiplexer::take_unanswered() {
  std::vector<RequestPtr> all;
  all.reserve(written_.size() + waiting_.size());
  for (auto& r : written_) all.push_back(std::move(r));
  for (auto& r : waiting_) all.push_back(std::move(r));
  written_.clear();
  waiting_.clear();
  return all;
}

}  // namespace kesta::redis
