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
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// What every TLS connection of one client shares: trust anchors, client
// certificate, and the name to check. Made once per client.
class TlsSettings {
 public:
  static Result<std::shared_ptr<TlsSettings>> make(TlsConfig const& config);

  ~TlsSettings();
  TlsSettings(TlsSettings const&) = delete;
  TlsSettings& operator=(TlsSettings const&) = delete;

  asio::ssl::context& context() noexcept { return *context_; }
  // The name the certificate must carry: `servername` when given, else the
  // host the connection was made to.
  std::string const& servername() const noexcept { return servername_; }
  bool verify() const noexcept { return verify_; }

 private:
  TlsSettings() : context_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client)) {}

  std::unique_ptr<asio::ssl::context> context_;
  std::string servername_;
  bool verify_ = true;
};

// TLS over the connection's own socket, through memory buffers: one socket
// read brings every record that arrived and one decryption pass turns them
// into as many plaintext bytes as fit; everything a write hands over goes
// out as one run of records in one socket write. So TLS costs the same
// number of system calls as plain TCP.
class Transport {
 public:
  using Socket = asio::ip::tcp::socket;

  Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls);
  ~Transport();
  Transport(Transport const&) = delete;
  Transport& operator=(Transport const&) = delete;

  Socket& socket() noexcept { return socket_; }
  bool secure() const noexcept { return settings_ != nullptr; }

  // TCP keepalive with this idle time before the first probe; 0: off.
  void keep_alive(std::chrono::milliseconds idle);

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

  template <class Token>
  auto async_write(asio::const_buffer buffer, Token&& token) {
    if (!secure()) return asio::async_write(socket_, buffer, std::forward<Token>(token));
    return asio::async_compose<Token, void(std::error_code, std::size_t)>(WriteOp{this, buffer},
                                                                          token, socket_);
  }

  // Abrupt: no close_notify, the peer sees the TCP close.
  void close();

  // A read or write error, with the TLS layer's reason when it has one.
  Error error(std::error_code const& ec) const;

 private:
  struct ReadOp {
    Transport* transport;
    asio::mutable_buffer buffer;
    int state = 0;  // 0: not started, 1: posted, 2: reading the socket
    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        if (!transport->has_buffered()) {
          state = 2;
          transport->socket_.async_read_some(asio::buffer(transport->cipher_in_), std::move(self));
          return;
        }
        state = 1;
        // Never complete inside the initiating call.
        asio::post(transport->socket_.get_executor(), std::move(self));
        return;
      }
      if (state == 2) {
        if (ec) return self.complete(ec, 0);
        transport->take_cipher(n);
      }
      std::size_t got = 0;
      ec = transport->decrypt(buffer, got);
      if (!ec && got == 0) {
        state = 2;
        transport->socket_.async_read_some(asio::buffer(transport->cipher_in_), std::move(self));
        return;
      }
      self.complete(ec, got);
    }
  };

  struct WriteOp {
    Transport* transport;
    asio::const_buffer buffer;
    bool started = false;
    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
      if (!started) {
        started = true;
        ec = transport->encrypt(buffer);
        if (ec) {
          asio::post(transport->socket_.get_executor(),
                     [self = std::move(self), ec]() mutable { self.complete(ec, 0); });
          return;
        }
        asio::async_write(transport->socket_, asio::buffer(transport->cipher_out_),
                          std::move(self));
        return;
      }
      self.complete(ec, ec ? 0 : buffer.size());
    }
  };

  // Plaintext from the records received so far; `got` 0 and no error: more
  // bytes are needed from the socket.
  std::error_code decrypt(asio::mutable_buffer buffer, std::size_t& got);
  // Received bytes not decrypted yet, or decrypted bytes not read yet.
  bool has_buffered() const noexcept;
  // `n` bytes were read into cipher_in_.
  void take_cipher(std::size_t n);
  // Encrypts `buffer` and whatever the TLS layer has to send into cipher_out_.
  std::error_code encrypt(asio::const_buffer buffer);
  void drain_output();
  std::error_code tls_error(int result);

  Socket socket_;
  std::shared_ptr<TlsSettings> settings_;
  SSL* ssl_ = nullptr;       // none while secure() only once the process is exiting
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
  std::vector<char> cipher_in_;
  std::string cipher_out_;
};

}  // namespace kesta::redis
