/*
 * Carries one connection's bytes over a TCP socket, through a TlsEngine when TLS settings were
 * given. The handshake alternates between the two: each engine step's output is sent, then the
 * socket is read for the next step, until the engine reports completion or an error ends the loop.
 */
#include "redis/io/transport.hpp"

#include <openssl/err.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>

#include "redis/io/openssl_gate.hpp"

namespace kesta::redis {

Transport::Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls)
    : socket_(executor), settings_(std::move(tls)) {
  if (settings_) tls_ = std::make_unique<TlsEngine>(settings_->context());
}

Transport::~Transport() = default;

asio::awaitable<Status> Transport::handshake(std::string const& host) {
  if (!secure()) co_return Done{};
  if (!tls_->ready()) co_return process_exiting();
  std::string const& name = settings_->servername().empty() ? host : settings_->servername();
  if (Status named = tls_->expect_peer(name, settings_->verify()); !named) co_return named;
  std::error_code ec;
  for (;;) {
    Result<bool> step = tls_->handshake_step(ec);
    if (!step) co_return std::move(step).error();
    // Sent before the step's outcome is examined: the final step may still hold the client's last
    // handshake message, and a failed one an alert.
    if (tls_->cipher_out().size() > 0) {
      std::error_code wrote;
      co_await asio::async_write(socket_, tls_->cipher_out(),
                                 asio::redirect_error(asio::use_awaitable, wrote));
      // The step's own error is kept over a failed send, as it is nearer the cause.
      if (wrote && !ec) ec = wrote;
    }
    if (*step && !ec) co_return Done{};
    if (ec) break;
    std::size_t const n = co_await socket_.async_read_some(
        tls_->cipher_in(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    tls_->take_cipher(n);
  }
  co_return tls_->handshake_failure(ec);
}

void Transport::close() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Error Transport::error(std::error_code const& ec) const {
  if (ec.category() == asio::error::get_ssl_category() ||
      ec == asio::ssl::error::stream_truncated) {
    // The reason text is looked up in OpenSSL, so the gate is needed even for describing an error.
    OpenSslGate gate;
    if (!gate.usable()) return process_exiting();
    ERR_clear_error();
    return io_error_custom("InvalidData", "TLS: " + tls_reason(ec));
  }
  return io_error(ec);
}

}  // namespace kesta::redis
