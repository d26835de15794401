// The byte stream under one connection: plain TCP, or TLS over it. Every
// member runs on the strand the socket was made with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// What every TLS connection of one client shares: trust anchors, client
// certificate, and the name to check. Made once per client.
class TlsSettings {
 public:
  static Result<std::shared_ptr<TlsSettings>> make(TlsConfig const& config);

  asio::ssl::context& context() noexcept { return context_; }
  // The name the certificate must carry: `servername` when given, else the
  // host the connection was made to.
  std::string const& servername() const noexcept { return servername_; }
  bool verify() const noexcept { return verify_; }

 private:
  TlsSettings() : context_(asio::ssl::context::tls_client) {}

  asio::ssl::context context_;
  std::string servername_;
  bool verify_ = true;
};

class Transport {
 public:
  using Socket = asio::ip::tcp::socket;

  Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls);

  Socket& socket() noexcept { return socket_; }
  bool secure() const noexcept { return tls_.has_value(); }

  // TCP keepalive with this idle time before the first probe; 0: off.
  void keep_alive(std::chrono::milliseconds idle);

  // After the TCP connect: the TLS handshake (nothing for plain TCP), with
  // the certificate checked against `host` unless a servername was given.
  asio::awaitable<Status> handshake(std::string const& host);

  template <class Buffers, class Token>
  auto async_read_some(Buffers const& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write(Buffers const& buffers, Token&& token) {
    if (tls_) return asio::async_write(*tls_, buffers, std::forward<Token>(token));
    return asio::async_write(socket_, buffers, std::forward<Token>(token));
  }

  // Abrupt: no close_notify, the peer sees the TCP close.
  void close();

  // A read or write error, with the TLS layer's reason when it has one.
  Error error(std::error_code const& ec) const;

 private:
  Socket socket_;
  std::shared_ptr<TlsSettings> settings_;
  std::optional<asio::ssl::stream<Socket&>> tls_;
};

}  // namespace kesta::redis
