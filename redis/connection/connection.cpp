/*
 * Runs one connection: open resolves, connects and performs the handshake, then serve reads
 * replies until the connection fails. Requests pass through mux_, which fills the write buffer and
 * matches incoming bytes to requests. submit may come before serve, but start_write holds back
 * until serving_ is set. Failures meet in close, which ends the pending operations, and read_error
 * then picks the cause to report. The object must be owned by a shared_ptr, since handlers keep it
 * alive through shared_from_this.
 */
#include "redis/connection/connection.hpp"

#include "redis/connection/handshake.hpp"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kesta::redis {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string node_address(Node const& node) {
  std::string address = node.host ? *node.host : std::string();
  address.push_back(':');
  address.append(std::to_string(node.port));
  return address;
}

Connection::Connection(Strand strand, Node node, Handshake handshake)
    : strand_(strand),
      node_(std::move(node)),
      address_(node_address(node_)),
      handshake_(std::move(handshake)),
      resolver_(strand),
      socket_(strand),
      read_buffer_(kReadChunk) {}

Error Connection::read_error(std::error_code const& ec) const {
  // A timeout or failed write closes the socket, and the pending operation then ends with a mere
  // abort error. The recorded cause is therefore looked at before ec.
  if (timed_out_) return io_error(std::make_error_code(std::errc::timed_out));
  if (write_error_) return io_error(write_error_);
  if (ec == asio::error::eof)
    return io_error_custom("UnexpectedEof", "Connection closed by the server.");
  return io_error(ec);
}

asio::awaitable<Status> Connection::open(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  asio::steady_timer deadline(strand_);
  if (limit.count() > 0) {
    deadline.expires_after(limit);
    deadline.async_wait([self](std::error_code ec) {
      // The wait also ends, with an error, when the timer is cancelled; that is not a timeout.
      if (ec || self->closed_) return;
      // closed_ stays false here, so open sees the aborted step as a timeout and not as a
      // cancellation.
      self->timed_out_ = true;
      self->resolver_.cancel();
      std::error_code ignored;
      self->socket_.close(ignored);
    });
  }
  auto give_up = [&](Error error) -> Status {
    deadline.cancel();
    close();
    return error;
  };

  std::error_code ec;
  std::string const host = node_.host ? *node_.host : std::string();
  auto endpoints = co_await resolver_.async_resolve(host, std::to_string(node_.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  // Tested before ec, because close makes the pending step fail too and the caller should be told
  // Canceled.
  if (closed_) co_return give_up(Error{ErrorKind::Canceled, "Connection closed."});
  if (ec) co_return give_up(read_error(ec));
  co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) co_return give_up(Error{ErrorKind::Canceled, "Connection closed."});
  if (ec) co_return give_up(read_error(ec));
  // Small requests should go out at once instead of waiting for earlier data to be acknowledged. A
  // failure to set this is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);

  if (handshake_.count > 0) {
    auto hello = std::make_shared<Request>();
    hello->commands = handshake_.bytes;
    hello->command_count = handshake_.count;
    auto answer = co_await round_trip(hello);
    if (!answer) co_return give_up(std::move(answer).error());
    for (Value const& reply : answer.value()) {
      // An error in the answer to any handshake command fails the whole open, even if the others
      // succeeded.
      if (Value const* failure = find_error(reply))
        co_return give_up(server_error(redact_handshake_error(handshake_, failure->bytes)));
    }
  }
  deadline.cancel();
  // The deadline may have fired after the last read finished but before this coroutine resumed;
  // the socket is then already closed.
  if (timed_out_) co_return give_up(read_error({}));
  co_return Done{};
}

asio::awaitable<std::error_code> Connection::write_waiting() {
  // The buffer is a member because async_write only refers to it: it must stay untouched until the
  // write completes.
  write_buffer_.clear();
  mux_.prepare_write(write_buffer_);
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(write_buffer_),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Does its own reading, so it must not overlap with serve. It leaves the connection open on
// failure; open closes it through give_up.
asio::awaitable<Result<std::vector<Value>>> Connection::round_trip(RequestPtr request) {
  mux_.push(request);
  std::error_code ec = co_await write_waiting();
  if (ec) {
    write_error_ = ec;
    co_return read_error(ec);
  }
  // An answer may arrive split over several reads, so reading goes on until this very request is
  // reported as answered.
  for (;;) {
    std::size_t n = co_await socket_.async_read_some(asio::buffer(read_buffer_),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return read_error(ec);
    Multiplexer::Fed fed = mux_.feed({read_buffer_.data(), n});
    if (fed.fault) co_return std::move(*fed.fault);
    for (RequestPtr& answered : fed.answered) {
      if (answered == request) co_return std::move(request->replies);
    }
  }
}

asio::awaitable<Error> Connection::serve(ReplyListener& listener) {
  auto self = shared_from_this();
  serving_ = true;
  // Sends what was submitted before serving began.
  start_write();
  std::error_code ec;
  Error why{ErrorKind::Io, {}};
  for (;;) {
    // When the multiplexer offers space of its own, the bytes land there without passing through
    // read_buffer_. The same choice must select feed_direct or feed below, since each expects the
    // bytes in its own place.
    std::span<char> const direct = mux_.direct_read_space();
    asio::mutable_buffer const target =
        direct.empty() ? asio::buffer(read_buffer_) : asio::buffer(direct.data(), direct.size());
    std::size_t n =
        co_await socket_.async_read_some(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = read_error(ec);
      break;
    }
    Multiplexer::Fed fed =
        direct.empty() ? mux_.feed({read_buffer_.data(), n}) : mux_.feed_direct(n);
    // Delivered before the fault is examined, so requests answered earlier in the same read still
    // get their replies.
    for (RequestPtr& answered : fed.answered) listener.on_answered(*this, std::move(answered));
    if (fed.fault) {
      why = std::move(*fed.fault);
      break;
    }
  }
  close();
  co_return why;
}

void Connection::start_write() {
  // One write runs at a time, as they share write_buffer_. Requests submitted meanwhile wait in
  // mux_ until the handler below calls start_write again.
  if (writing_ || closed_ || !serving_ || !mux_.has_waiting()) return;
  writing_ = true;
  write_buffer_.clear();
  mux_.prepare_write(write_buffer_);
  asio::async_write(
      socket_, asio::buffer(write_buffer_),
      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) {
          // If the connection was already closed, this error is only a result of that and must not
          // be recorded as the cause.
          if (!self->closed_) self->write_error_ = ec;
          // Closing makes the read pending in serve fail, which ends its loop; serve then reports
          // write_error_.
          self->close();
          return;
        }
        self->start_write();
      }));
}

void Connection::submit(RequestPtr request) {
  mux_.push(std::move(request));
  start_write();
}

void Connection::close() {
  // Several paths may close the same connection, such as a failed write and then the end of serve;
  // only the first has an effect.
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  resolver_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace kesta::redis
