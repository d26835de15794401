#include "redis/connection/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

namespace kesta::redis {

namespace {

// Where the common systems keep their CA bundle, for hosts whose OpenSSL
// was built to look elsewhere (a Node build with its own OpenSSL, say).
constexpr char const* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // macOS, BSDs, Alpine
};

bool readable(char const* path) { return std::ifstream(path).good(); }

// OpenSSL's reason alone ("certificate verify failed"), without the name
// of the library that asio's message adds.
std::string tls_reason(std::error_code const& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (char const* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return ec.message();
}

Error tls_config_error(std::string_view what, std::error_code const& ec) {
  std::string details = "TLS ";
  details.append(what).append(": ").append(tls_reason(ec)).append(".");
  ERR_clear_error();
  return Error{ErrorKind::Config, std::move(details)};
}

}  // namespace

Result<std::shared_ptr<TlsSettings>> TlsSettings::make(TlsConfig const& config) {
  std::shared_ptr<TlsSettings> settings(new TlsSettings());
  asio::ssl::context& context = settings->context_;
  std::error_code ec;
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression,
                      ec);
  settings->verify_ = config.verify;
  settings->servername_ = config.servername.value_or(std::string());
  context.set_verify_mode(config.verify ? asio::ssl::verify_peer : asio::ssl::verify_none, ec);
  if (config.verify) {
    if (!config.ca.empty()) {
      for (std::string const& pem : config.ca) {
        context.add_certificate_authority(asio::buffer(pem), ec);
        if (ec) return tls_config_error("option ca", ec);
      }
    } else if (!config.ca_file.empty()) {
      context.load_verify_file(config.ca_file, ec);
      if (ec) return tls_config_error("bundle of SSL_CERT_FILE", ec);
    } else {
      context.set_default_verify_paths(ec);
      for (char const* bundle : kBundles) {
        if (!readable(bundle)) continue;
        context.load_verify_file(bundle, ec);
        break;
      }
      ec.clear();
    }
  }
  // OpenSSL's own fallback for an encrypted key asks on the terminal, from a
  // worker thread: no passphrase is ever given, so such a key is refused.
  context.set_password_callback(
      [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);
  if (!config.cert.empty()) {
    context.use_certificate_chain(asio::buffer(config.cert), ec);
    if (ec) return tls_config_error("option cert", ec);
    context.use_private_key(asio::buffer(config.key), asio::ssl::context::pem, ec);
    // Also refuses a key that is not the certificate's ("key values mismatch").
    if (ec) return tls_config_error("option key", ec);
  }
  ERR_clear_error();
  return settings;
}

Transport::Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls)
    : socket_(executor), settings_(std::move(tls)) {
  if (settings_) tls_.emplace(socket_, settings_->context());
}

void Transport::keep_alive(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return;
  std::error_code ignored;
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  int const seconds = static_cast<int>(std::max<long long>(1, (idle.count() + 999) / 1000));
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#endif
}

asio::awaitable<Status> Transport::handshake(std::string const& host) {
  if (!tls_) co_return Done{};
  SSL* ssl = tls_->native_handle();
  std::string const& name = settings_->servername().empty() ? host : settings_->servername();
  std::error_code ec;
  (void)asio::ip::make_address(name, ec);
  bool const is_ip = !ec;
  // SNI carries host names only, never addresses.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (settings_->verify()) {
    int const set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                          : SSL_set1_host(ssl, name.c_str());
    if (set != 1) {
      ERR_clear_error();
      co_return Error{ErrorKind::Config, "TLS: cannot check the name `" + name + "`."};
    }
  }
  ec.clear();
  co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Done{};
  std::string reason = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                           ? std::string("the server closed the connection")
                           : tls_reason(ec);
  long const verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    reason.append(" (").append(X509_verify_cert_error_string(verified)).append(")");
  }
  ERR_clear_error();
  co_return io_error_custom("InvalidData", "TLS handshake failed: " + reason);
}

void Transport::close() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Error Transport::error(std::error_code const& ec) const {
  if (ec.category() == asio::error::get_ssl_category() ||
      ec == asio::ssl::error::stream_truncated) {
    ERR_clear_error();
    return io_error_custom("InvalidData", "TLS: " + tls_reason(ec));
  }
  return io_error(ec);
}

}  // namespace kesta::redis
