#include "redis/io/tls_settings.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>

#include "redis/io/openssl_gate.hpp"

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

Error tls_config_error(std::string_view what, std::error_code const& ec) {
  std::string details = "TLS ";
  details.append(what).append(": ").append(tls_reason(ec)).append(".");
  ERR_clear_error();
  return Error{ErrorKind::Config, std::move(details)};
}

}  // namespace

std::string tls_reason(std::error_code const& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (char const* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return ec.message();
}

TlsSettings::~TlsSettings() {
  OpenSslGate gate;
  if (!gate.usable()) (void)context_.release();
}

Result<std::shared_ptr<TlsSettings>> TlsSettings::make(TlsConfig const& config) {
  OpenSslGate::arm();
  OpenSslGate gate;
  if (!gate.usable()) return process_exiting();
  std::shared_ptr<TlsSettings> settings(new TlsSettings());
  asio::ssl::context& context = *settings->context_;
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

}  // namespace kesta::redis
