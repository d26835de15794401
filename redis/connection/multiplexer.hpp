// The decisions of one connection, without I/O: requests queue up, each
// waiting -> written -> answered; replies are matched to written requests in
// order. The connection feeds it the bytes it reads and writes the bytes it
// is handed.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/connection/request.hpp"
#include "redis/error.hpp"
#include "redis/resp/parser.hpp"

namespace kesta::redis {

class Multiplexer {
 public:
  struct Fed {
    std::vector<RequestPtr> answered;  // in the order they were written
    std::optional<Error> fault;        // the connection must be dropped
  };

  explicit Multiplexer(ParserLimits limits = {});

  void push(RequestPtr request);
  bool has_waiting() const noexcept { return !waiting_.empty(); }
  std::size_t written_count() const noexcept { return written_.size(); }

  // Appends every waiting request to `out` (one write for all of them) and
  // counts an attempt for each. Returns how many were taken.
  std::size_t prepare_write(std::string& out);

  // Bytes read from the socket. Push frames are dropped; any other frame
  // answers the oldest written request.
  Fed feed(std::string_view bytes);

  // Everything not answered, written requests first, each group in
  // submission order. Leaves the multiplexer empty.
  std::vector<RequestPtr> take_unanswered();

 private:
  void consume(std::string_view input, std::size_t& used, Fed& fed);

  Parser parser_;
  std::deque<RequestPtr> waiting_;
  std::deque<RequestPtr> written_;
  std::string leftover_;  // the start of a frame not complete yet
  bool failed_ = false;
};

}  // namespace kesta::redis
