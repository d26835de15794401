// TLS through memory buffers: the transport moves cipher bytes between the
// socket and this engine, which never touches a socket. One socket read
// brings every record that arrived and one decryption pass turns them into
// as many plaintext bytes as fit; everything a write hands over goes out as
// one run of records in one socket write. So TLS costs the same number of
// system calls as plain TCP.
#pragma once

#include <openssl/ssl.h>

#include <asio/buffer.hpp>
#include <asio/ssl/context.hpp>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "redis/error.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

class TlsEngine {
 public:
  // Made with no session once the process is exiting (see ready()).
  explicit TlsEngine(asio::ssl::context& context);
  ~TlsEngine();
  TlsEngine(TlsEngine const&) = delete;
  TlsEngine& operator=(TlsEngine const&) = delete;

  bool ready() const noexcept { return ssl_ != nullptr; }

  // Where a socket read puts cipher bytes, and what a socket write sends.
  asio::mutable_buffer cipher_in() noexcept { return asio::buffer(cipher_in_); }
  asio::const_buffer cipher_out() const noexcept { return asio::buffer(cipher_out_); }

  // `n` bytes were read into cipher_in().
  void take_cipher(std::size_t n);
  // Received bytes not decrypted yet, or decrypted bytes not read yet.
  bool has_buffered() const noexcept;
  // Plaintext from the records received so far; `got` 0 and no error: more
  // bytes are needed from the socket.
  std::error_code decrypt(asio::mutable_buffer buffer, std::size_t& got);
  // Encrypts `buffer` and whatever the TLS layer has to send into cipher_out().
  std::error_code encrypt(asio::const_buffer buffer);

  // Before the handshake: the name sent (SNI, host names only) and, with
  // `verify`, the one the certificate must carry.
  Status expect_peer(std::string const& name, bool verify);
  // One handshake step; what it has to send is then in cipher_out(). True
  // when the handshake is complete; `ec` set when it failed.
  Result<bool> handshake_step(std::error_code& ec);
  // The error a failed handshake ends with.
  Error handshake_failure(std::error_code const& ec);

 private:
  void drain_output();
  std::error_code tls_error(int result);

  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
  std::vector<char> cipher_in_;
  std::string cipher_out_;
};

}  // namespace kesta::redis
