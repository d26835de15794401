// What every TLS connection of one client shares: trust anchors (the CA
// bundle search included), client certificate, and the name to check.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "redis/config.hpp"
#include "redis/error.hpp"
#include "redis/result.hpp"

namespace kesta::redis {

// Made once per client.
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

// OpenSSL's reason alone ("certificate verify failed"), without the name
// of the library that asio's message adds.
std::string tls_reason(std::error_code const& ec);

}  // namespace kesta::redis
