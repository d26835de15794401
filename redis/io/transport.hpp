// The byte stream under one connection: plain TCP, or TLS over it. Every
// member runs on the strand the socket was made with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/compose.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/io/tls_engine.hpp"
#include "redis/io/tls_settings.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// TLS over the connection's own socket, through the memory-buffer engine.
class Transport {
 public:
  using Socket = asio::ip::tcp::socket;

  Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls);
  ~Transport();
  Transport(Transport const&) = delete;
  Transport& operator=(Transport const&) = delete;

  Socket& socket() noexcept { return socket_; }
  bool secure() const noexcept { return settings_ != nullptr; }

  // After the TCP connect: the TLS handshake (nothing for plain TCP), with
  // the certificate checked against `host` unless a servername was given.
  asio::awaitable<Status> handshake(std::string const& host);

  // One read or write at a time each, as for a socket.
  template <class Token>
  auto async_read_some(asio::mutable_buffer buffer, Token&& token) {
    if (!secure()) return socket_.async_read_some(buffer, std::forward<Token>(token));
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(ReadOp{this, buffer},
                                                                          token, socket_);
  }

  // Every byte of `buffers`, which stay valid until the write completes.
  // Over TLS they are encrypted a piece at a time, so the cipher text of a
  // large write is never held whole.
  template <class Token>
  auto async_write(std::span<asio::const_buffer const> buffers, Token&& token) {
    if (!secure()) return asio::async_write(socket_, buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(WriteOp{this, buffers},
                                                                          token, socket_);
  }

  // Abrupt: no close_notify, the peer sees the TCP close.
  void close();

  // A read or write error, with the TLS layer's reason when it has one.
  Error error(std::error_code const& ec) const;

 private:
  struct ReadOp {
    enum class Step : std::uint8_t { Start, Posted, Reading };
    Transport* transport;
    asio::mutable_buffer buffer;
    Step step = Step::Start;
    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
      TlsEngine& tls = *transport->tls_;
      if (step == Step::Start) {
        if (!tls.has_buffered()) {
          step = Step::Reading;
          transport->socket_.async_read_some(tls.cipher_in(), std::move(self));
          return;
        }
        step = Step::Posted;
        // Never complete inside the initiating call.
        asio::post(transport->socket_.get_executor(), std::move(self));
        return;
      }
      if (step == Step::Reading) {
        if (ec) return self.complete(ec, 0);
        tls.take_cipher(n);
      }
      std::size_t got = 0;
      ec = tls.decrypt(buffer, got);
      if (!ec && got == 0) {
        step = Step::Reading;
        transport->socket_.async_read_some(tls.cipher_in(), std::move(self));
        return;
      }
      self.complete(ec, got);
    }
  };

  struct WriteOp {
    static constexpr std::size_t kPiece = 256 * 1024;
    Transport* transport;
    std::span<asio::const_buffer const> buffers;
    std::size_t index = 0;   // the buffer the next piece starts in
    std::size_t offset = 0;  // and where in it
    std::size_t written = 0;
    bool started = false;
    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
      if (ec) return self.complete(ec, 0);
      while (index < buffers.size() && offset == buffers[index].size()) {
        ++index;
        offset = 0;
      }
      if (index == buffers.size()) {
        if (started) return self.complete(ec, written);
        // Never complete inside the initiating call.
        started = true;
        return asio::post(transport->socket_.get_executor(), std::move(self));
      }
      started = true;
      asio::const_buffer const piece = asio::buffer(buffers[index] + offset, kPiece);
      offset += piece.size();
      written += piece.size();
      ec = transport->tls_->encrypt(piece);
      if (ec) {
        asio::post(transport->socket_.get_executor(),
                   [self = std::move(self), ec]() mutable { self.complete(ec, 0); });
        return;
      }
      asio::async_write(transport->socket_, transport->tls_->cipher_out(), std::move(self));
    }
  };

  Socket socket_;
  std::shared_ptr<TlsSettings> settings_;
  std::unique_ptr<TlsEngine> tls_;  // with settings_ only
};

}  // namespace kesta::redis
