// The decisions of one connection, without I/O: requests queue up, each
// waiting -> written -> answered; replies are matched to written requests in
// order. The connection feeds it the bytes it reads and writes the bytes it
// is handed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/error.hpp"
#include "redis/resp/parser.hpp"
#include "redis/wire/read_buffer.hpp"
#include "redis/wire/request.hpp"
#include "redis/wire/write_plan.hpp"

namespace kesta::redis {

class Multiplexer {
 public:
  struct Fed {
    std::vector<RequestPtr> answered;  // in the order they were written
    std::optional<Error> fault;        // the connection must be dropped
    std::vector<Value> frames;         // every frame, when frames are kept
    std::vector<Value> pushes;         // push frames, when frames are not kept
  };

  explicit Multiplexer(ParserLimits limits = {});

  void push(RequestPtr request);
  // A subscriber's connection: every frame read is handed over as it is,
  // and written requests wait for nothing.
  void keep_frames() noexcept { keep_frames_ = true; }
  bool has_waiting() const noexcept { return !waiting_.empty(); }
  std::size_t written_count() const noexcept { return written_.size(); }

  // Appends every waiting request to `out` (one write for all of them) and
  // counts an attempt for each. Returns how many were taken.
  std::size_t prepare_write(std::string& out);
  // The same into a plan, which writes a long request from its own bytes.
  std::size_t prepare_write(WritePlan& plan);

  // Bytes read from the socket. Push frames are set aside; any other frame
  // answers the oldest written request.
  Fed feed(std::string_view bytes);

  // While a long bulk string is awaited, the next read can land straight
  // behind the part of its frame already kept, so its bytes are not copied
  // on their way to the parser. Empty when an ordinary read is due.
  std::span<char> direct_read_space();
  // `n` bytes were read into the space from direct_read_space().
  Fed feed_direct(std::size_t n);

  struct Unanswered {
    std::vector<RequestPtr> written;  // the server may have run these
    std::vector<RequestPtr> waiting;  // never written
  };
  // Everything not answered, each group in submission order. Leaves the
  // multiplexer empty.
  Unanswered take_unanswered();

 private:
  // Moves every waiting request to written, each handed to `write` first.
  template <class Write>
  std::size_t take_waiting(Write&& write);
  void consume(std::string_view input, std::size_t& used, Fed& fed);
  void consume_and_keep(std::string_view input, Fed& fed);

  Parser parser_;
  std::deque<RequestPtr> waiting_;
  std::deque<RequestPtr> written_;
  ReadBuffer buffer_;
  bool failed_ = false;
  bool keep_frames_ = false;
};

}  // namespace kesta::redis
