/*
 * Runs a client TLS session over two memory BIOs and leaves all socket I/O to the caller. Received
 * bytes land in cipher_in(), take_cipher() copies them to the incoming BIO, and handshake_step()
 * or decrypt() consumes them. Records the session produces gather in the outgoing BIO until
 * drain_output() moves them to cipher_out(). expect_peer() has to come before the first handshake
 * step. The public methods that move data take an OpenSslGate first and leave OpenSSL alone when
 * it is not usable.
 */
#include "redis/io/tls_engine.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>

#include "redis/io/openssl_gate.hpp"
#include "redis/io/tls_settings.hpp"

namespace kesta::redis {

namespace {
constexpr std::size_t kCipherChunk = 64 * 1024;
}  // namespace

TlsEngine::TlsEngine(asio::ssl::context& context) {
  OpenSslGate gate;
  if (!gate.usable()) return;
  ssl_ = SSL_new(context.native_handle());
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(incoming_, -1);
  // The session takes ownership of both BIOs, so SSL_free() in the destructor frees them as well.
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_connect_state(ssl_);
  cipher_in_.resize(kCipherChunk);
}

TlsEngine::~TlsEngine() {
  OpenSslGate gate;
  if (ssl_ && gate.usable()) SSL_free(ssl_);
}

std::error_code TlsEngine::tls_error(int result) {
  // The kind is read before the queue is emptied, because SSL_get_error() looks at the queue too.
  // A close_notify becomes eof, a queued error keeps its code, and the rest counts as a truncated
  // stream.
  int const kind = SSL_get_error(ssl_, result);
  unsigned long const code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

bool TlsEngine::has_buffered() const noexcept {
  OpenSslGate gate;
  return gate.usable() && (BIO_ctrl_pending(incoming_) > 0 || SSL_has_pending(ssl_) == 1);
}

void TlsEngine::take_cipher(std::size_t n) {
  OpenSslGate gate;
  if (!gate.usable()) return;
  // The count comes from a read into cipher_in_, so it is at most 65536 and fits an int.
  BIO_write(incoming_, cipher_in_.data(), static_cast<int>(n));
}

std::error_code TlsEngine::decrypt(asio::mutable_buffer buffer, std::size_t& got) {
  OpenSslGate gate;
  if (!gate.usable()) return asio::error::operation_aborted;
  char* const out = static_cast<char*>(buffer.data());
  // One SSL_read() yields at most one record's plaintext, so the loop goes on until the buffer is
  // full or the received records run out.
  while (got < buffer.size()) {
    std::size_t const room = std::min<std::size_t>(buffer.size() - got, 1 << 30);
    int const n = SSL_read(ssl_, out + got, static_cast<int>(room));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) break;
    std::error_code ec = tls_error(n);
    // What came before the failure is delivered first; the failure follows.
    if (got > 0) break;
    return ec;
  }
  ERR_clear_error();
  return {};
}

void TlsEngine::drain_output() {
  char* data = nullptr;
  // BIO_get_mem_data() only points into the BIO's own storage, so the bytes are copied out before
  // the reset discards them.
  long const pending = BIO_get_mem_data(outgoing_, &data);
  if (pending > 0) cipher_out_.append(data, static_cast<std::size_t>(pending));
  (void)BIO_reset(outgoing_);
}

std::error_code TlsEngine::encrypt(asio::const_buffer buffer) {
  OpenSslGate gate;
  if (!gate.usable()) return asio::error::operation_aborted;
  // The previous output is dropped here, so an earlier write must have left the socket layer
  // before the next call.
  cipher_out_.clear();
  char const* in = static_cast<char const*>(buffer.data());
  std::size_t left = buffer.size();
  while (left > 0) {
    // SSL_write() takes an int length, so larger buffers go in pieces of at most 1 << 30 bytes.
    int const chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
    int const n = SSL_write(ssl_, in, chunk);
    if (n <= 0) return tls_error(n);
    in += n;
    left -= static_cast<std::size_t>(n);
  }
  drain_output();
  return {};
}

Status TlsEngine::expect_peer(std::string const& name, bool verify) {
  std::error_code ec;
  (void)asio::ip::make_address(name, ec);
  bool const is_ip = !ec;
  // SNI carries host names only, never addresses.
  if (!is_ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (verify) {
    int const set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                          : SSL_set1_host(ssl_, name.c_str());
    if (set != 1) {
      ERR_clear_error();
      return Error{ErrorKind::Config, "TLS: cannot check the name `" + name + "`."};
    }
  }
  return Done{};
}

Result<bool> TlsEngine::handshake_step(std::error_code& ec) {
  OpenSslGate gate;
  if (!gate.usable()) return process_exiting();
  int const result = SSL_do_handshake(ssl_);
  // The error is read on this thread, before any wait moves the coroutine.
  bool const wants_more = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
  if (result != 1 && !wants_more) ec = tls_error(result);
  cipher_out_.clear();
  // Drained after a failure too, since the failed step may have produced an alert for the server.
  drain_output();
  return result == 1;
}

Error TlsEngine::handshake_failure(std::error_code const& ec) {
  OpenSslGate gate;
  if (!gate.usable()) return process_exiting();
  std::string reason = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                           ? std::string("the server closed the connection")
                           : tls_reason(ec);
  // The verdict on the certificate is kept apart from the error code, so it is added in
  // parentheses to say what was wrong with it.
  long const verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    reason.append(" (").append(X509_verify_cert_error_string(verified)).append(")");
  }
  ERR_clear_error();
  return io_error_custom("InvalidData", "TLS handshake failed: " + reason);
}

}  // namespace kesta::redis
