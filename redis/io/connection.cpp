/*
 * Drives one server connection from name lookup to close, on a single strand. open() resolves,
 * connects, secures the link and exchanges the handshake under one deadline; serve() or
 * serve_frames() then hands replies or frames to a listener until reading ends. The multiplexer
 * picks the bytes to write and matches replies to requests, while read_loop() and start_write()
 * move those bytes through the transport. read_loop() starts inside open(), and its end wakes
 * whoever waits for a reply or for the connection to finish. The first recorded cause stays in
 * ended_, from which read_error() builds the reported error.
 */
#include "redis/io/connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "redis/command.hpp"
#include "redis/io/socket_options.hpp"
#include "redis/wire/handshake.hpp"

namespace kesta::redis {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The coalescing buffer kept between writes; one grown past it by a burst
// is given back.
constexpr std::size_t kKeptWriteBuffer = 1024 * 1024;

}  // namespace

Connection::Connection(Strand strand, Node node, Handshake handshake, ConnectionOptions options)
    : strand_(strand),
      node_(std::move(node)),
      address_(node_address(node_)),
      handshake_(std::move(handshake)),
      options_(std::move(options)),
      resolver_(strand),
      transport_(strand, options_.tls),
      read_buffer_(kReadChunk),
      deadline_(strand),
      exchanged_(strand),
      read_ended_(strand),
      health_(options_.ping_interval, options_.ping_timeout) {}

// An expired deadline is checked first because it closes the transport, and the aborted
// operation's own error would hide the timeout. Callers that learn of the end through an event
// pass an empty `ec` and get the stored cause.
Error Connection::read_error(std::error_code const& ec) const {
  if (expired_ == OpenStep::Secure)
    return io_error_custom("TimedOut",
                           "TLS handshake timed out: the port may not be speaking TLS.");
  if (expired_) return io_error(std::make_error_code(std::errc::timed_out));
  if (ended_) return *ended_;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return io_error_custom("UnexpectedEof", "Connection closed by the server.");
  return transport_.error(ec);
}

// The first cause wins: a failed write records its error and closes, and the read aborted by that
// close cannot replace it.
void Connection::end(Error why) {
  if (!ended_) ended_ = std::move(why);
}

// Moving the expiry cancels the previous step's wait, whose handler then sees an error and
// returns. `until` is the same for each step, so with a limit of 5 s and 2 s spent resolving, 3 s
// remain for the rest.
void Connection::begin_step(OpenStep step, std::chrono::steady_clock::time_point until) {
  deadline_.expires_at(until);
  if (until == std::chrono::steady_clock::time_point::max()) return;
  deadline_.async_wait([self = shared_from_this(), step](std::error_code ec) {
    if (ec || self->closed_) return;
    self->expired_ = step;
    self->resolver_.cancel();
    // Not close(): that would set closed_, and step_outcome() would report a cancellation instead
    // of the timeout.
    self->transport_.close();
  });
}

// Checked after each step even when `ec` is empty, since the deadline or a close() may have struck
// just as the operation succeeded.
Status Connection::step_outcome(std::error_code const& ec) const {
  if (closed_) return Error{ErrorKind::Canceled, "Connection closed."};
  if (expired_ || ec) return read_error(ec);
  return Done{};
}

// A limit of zero or less means no deadline. On failure the connection is left closed, so a new
// attempt needs a new object.
asio::awaitable<Status> Connection::open(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  auto const until = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                       : std::chrono::steady_clock::time_point::max();
  auto give_up = [&](Error error) -> Status {
    deadline_.cancel();
    close();
    return error;
  };

  std::error_code ec;
  std::string const host = node_.host ? *node_.host : std::string();
  begin_step(OpenStep::Resolve, until);
  auto endpoints = co_await resolver_.async_resolve(host, std::to_string(node_.port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (Status resolved = step_outcome(ec); !resolved) co_return give_up(std::move(resolved).error());
  begin_step(OpenStep::Connect, until);
  co_await asio::async_connect(transport_.socket(), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (Status connected = step_outcome(ec); !connected)
    co_return give_up(std::move(connected).error());
  apply_socket_options(transport_.socket(), options_.keep_alive);
  if (transport_.secure()) {
    begin_step(OpenStep::Secure, until);
    Status secured = co_await transport_.handshake(host);
    // Looked at before `secured`: after a timeout or close the TLS layer's error is a mere
    // consequence.
    if (Status stepped = step_outcome({}); !stepped) co_return give_up(std::move(stepped).error());
    if (!secured) co_return give_up(std::move(secured).error());
  }

  begin_step(OpenStep::Handshake, until);
  // Must run before the exchange below, because round_trip() is woken by what the loop reads or by
  // its end.
  asio::co_spawn(strand_, read_loop(), asio::detached);
  // Over TLS a server may refuse the client's certificate only after the
  // handshake (TLS 1.3): with nothing else to send, a PING finds out.
  bool const probe = handshake_.count == 0 && transport_.secure();
  if (handshake_.count > 0 || probe) {
    auto hello = std::make_shared<Request>();
    if (probe) {
      Command("PING").encode_to(hello->commands);
    } else {
      hello->commands = handshake_.bytes;
      hello->command_count = handshake_.count;
    }
    auto answer = co_await round_trip(hello);
    if (!answer) co_return give_up(std::move(answer).error());
    for (Value const& reply : answer.value()) {
      if (Value const* failure = find_error(reply))
        co_return give_up(server_error(redact_handshake_error(handshake_, failure->bytes)));
    }
  }
  deadline_.cancel();
  // The deadline may have fired after the answer arrived but before this coroutine resumed; the
  // transport is then already closed.
  if (expired_) co_return give_up(read_error({}));
  co_return Done{};
}

// exchange_ holds a single request, so one round trip runs at a time. answered() clears it on a
// reply, whereas the read loop's end sets the same event without clearing it; a pointer still set
// after the wait therefore means no answer came.
asio::awaitable<Result<std::vector<Value>>> Connection::round_trip(RequestPtr request) {
  auto self = shared_from_this();
  if (read_ended_.is_set()) co_return read_error({});  // nothing would answer
  exchange_ = request;
  exchanged_.reset();
  mux_.push(request);
  start_write();
  co_await exchanged_.wait();
  bool const answered = exchange_ == nullptr;
  exchange_ = nullptr;
  if (!answered) co_return read_error({});
  co_return std::move(request->replies);
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  asio::steady_timer resume(strand_);
  std::error_code ec;
  for (;;) {
    std::span<char> const direct = mux_.direct_read_space();
    // With direct space the bytes land in the multiplexer's own memory, so feed_direct() gets just
    // their count; `direct` must decide both calls alike.
    asio::mutable_buffer const target =
        direct.empty() ? asio::buffer(read_buffer_) : asio::buffer(direct.data(), direct.size());
    std::size_t n =
        co_await transport_.async_read_some(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end(read_error(ec));
      break;
    }
    if (health_.enabled()) health_.heard(HealthCheck::Time::clock::now());
    Multiplexer::Fed fed =
        direct.empty() ? mux_.feed({read_buffer_.data(), n}) : mux_.feed_direct(n);
    // Before the replies read with them: a reply in flight when its key
    // changed is then not kept.
    if (options_.invalidations)
      for (Value const& push : fed.pushes) options_.invalidations->apply_push(push);
    // Delivered before the fault is looked at, so replies completed by the same read still reach
    // their callers.
    for (RequestPtr& request : fed.answered) answered(std::move(request));
    if (frame_listener_ != nullptr) paused_ = !frame_listener_->on_frames(*this, fed.frames);
    if (fed.fault) {
      end(std::move(*fed.fault));
      break;
    }
    if (frame_listener_ == nullptr) continue;
    // The listener holds as much as it may: the socket's buffers fill and
    // the server holds the rest, up to its own limit.
    resume_ = &resume;
    // The timer never expires by itself; a cancel wakes it, and the flags decide whether the wait
    // is over.
    while (paused_ && !closed_) {
      resume.expires_at(asio::steady_timer::time_point::max());
      co_await resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // `resume` lives in this coroutine, so the pointer must not outlast it.
    resume_ = nullptr;
    if (closed_) {
      end(Error{ErrorKind::Canceled, "Connection closed."});
      break;
    }
  }
  // Each way out of the loop has called end(), so the waiters woken here find a cause.
  close();
  exchanged_.set();
  read_ended_.set();
}

void Connection::answered(RequestPtr request) {
  if (request == exchange_) {
    exchange_ = nullptr;
    exchanged_.set();
  } else if (listener_ != nullptr) {
    // serve() has installed its listener. Before that, a request submitted during the handshake
    // can be written along with it and answered early, so it is kept in early_ until serve() hands
    // it over.
    listener_->on_answered(*this, std::move(request));
  } else {
    early_.push_back(std::move(request));
  }
}

// The listener is held by pointer until reading ends and must live that long. Early answers go out
// before new writes start.
asio::awaitable<Error> Connection::serve(ReplyListener& listener) {
  auto self = shared_from_this();
  listener_ = &listener;
  serving_ = true;
  for (RequestPtr& request : std::exchange(early_, {}))
    listener.on_answered(*this, std::move(request));
  start_write();
  if (health_.enabled()) {
    health_.heard(HealthCheck::Time::clock::now());
    asio::co_spawn(strand_, watch_idle(), asio::detached);
  }
  co_await read_ended_.wait();
  listener_ = nullptr;
  close();
  co_return read_error({});
}

// No idle watch runs here, so a silent server is not pinged.
asio::awaitable<Error> Connection::serve_frames(FrameListener& listener) {
  auto self = shared_from_this();
  mux_.keep_frames();
  frame_listener_ = &listener;
  serving_ = true;
  start_write();
  co_await read_ended_.wait();
  frame_listener_ = nullptr;
  close();
  co_return read_error({});
}

void Connection::resume_reading() {
  paused_ = false;
  if (resume_ != nullptr) resume_->cancel();
}

// One write at a time: requests submitted meanwhile wait in the multiplexer, and the completion
// handler calls back here to send them together. Nothing goes out until an exchange or serving has
// begun. The plan and buffers are members because the transport uses them until the write
// completes.
void Connection::start_write() {
  if (writing_ || closed_ || !(serving_ || exchange_) || !mux_.has_waiting()) return;
  writing_ = true;
  mux_.prepare_write(write_plan_);
  write_buffers_.clear();
  write_plan_.for_each(
      [&](std::string_view part) { write_buffers_.push_back(asio::buffer(part)); });
  transport_.async_write(
      write_buffers_,
      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
        self->writing_ = false;
        self->write_plan_.clear(kKeptWriteBuffer);
        if (ec) {
          // After a close the write's error is only its effect, so it is not recorded as the
          // cause.
          if (!self->closed_) self->end(self->transport_.error(ec));
          self->close();
          return;
        }
        self->start_write();
      }));
}

// The health check's PING once nothing was read for the interval; calls in
// flight are no silence (their own timeout watches them), but the PING's
// own wait is. Nothing heard within the limit ends the connection.
asio::awaitable<void> Connection::watch_idle() {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  while (!closed_) {
    timer.expires_at(health_.next_wake());
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    HealthCheck::Time const now = HealthCheck::Time::clock::now();
    // The PING is itself a written request; without the pinging() test it would count as a call in
    // flight, reset the silence and never time out.
    if (!health_.pinging() && (mux_.written_count() != 0 || mux_.has_waiting())) {
      health_.heard(now);
      continue;
    }
    HealthCheck::Due const due = health_.check(now);
    if (due == HealthCheck::Due::Ping) {
      auto ping = std::make_shared<Request>();
      Command("PING").encode_to(ping->commands);
      ping->retryable = false;
      // Answered through the listener like any call; what was read is the answer.
      ping->done = [](Result<std::vector<Value>>) {};
      submit(std::move(ping));
    } else if (due == HealthCheck::Due::Drop) {
      // Recorded before close(), whose aborted read would otherwise supply the cause.
      end(no_reply_to_ping());
      close();
      break;
    }
  }
}

// Before serving, or once closed, the request may just stay queued.
void Connection::submit(RequestPtr request) {
  mux_.push(std::move(request));
  start_write();
}

// Cancelling makes a pending read fail, which ends the read loop and wakes its waiters. A paused
// loop has no read pending, so its timer is cancelled too.
void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (resume_ != nullptr) resume_->cancel();
  resolver_.cancel();
  transport_.close();
}

}  // namespace kesta::redis
