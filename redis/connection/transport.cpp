/*
 * Carries one connection's bytes over a TCP socket, with OpenSSL working on memory buffers in
 * between when TLS is set. Received bytes go from cipher_in_ through take_cipher() into incoming_,
 * where decrypt() picks up the plaintext; encrypt() and drain_output() bring outgoing records into
 * cipher_out_ for one socket write. The handshake uses the same buffers and comes after the TCP
 * connect, before any data. A process-wide gate around the OpenSSL calls turns them away once the
 * process exits.
 */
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
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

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
  // Only codes of the SSL category are packed OpenSSL errors. A code without a known reason, and
  // any other category, falls back to the general message.
  if (ec.category() == asio::error::get_ssl_category()) {
    if (char const* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return ec.message();
}

// Gives, for example, "TLS option ca: <reason>.". The thread's error queue is emptied as well,
// because a leftover entry would make a later SSL_get_error on this thread report a failure that
// is not its own.
Error tls_config_error(std::string_view what, std::error_code const& ec) {
  std::string details = "TLS ";
  details.append(what).append(": ").append(tls_reason(ec)).append(".");
  ERR_clear_error();
  return Error{ErrorKind::Config, std::move(details)};
}

// The host's OpenSSL tears itself down at process exit while the worker
// threads still run. An exit handler registered after OpenSSL's own (so run
// before it) closes the gate and waits for the calls inside it; past the
// gate, no OpenSSL call is made and TLS objects are left to the exit.
std::atomic<int> calls_inside{0};
std::atomic<bool> exiting{false};
std::once_flag exit_hook;

// The flag is set before the count is read, while a caller raises the count before it reads the
// flag. So either the caller sees the flag or this loop sees the caller. The wait ends after 500
// sleeps of 1 ms, about half a second, so a stuck call cannot block the exit for good.
void close_gate() {
  exiting.store(true);
  for (int i = 0; i < 500 && calls_inside.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stands for one call inside the gate: construct it first, then ask usable(), and keep it in scope
// for as long as OpenSSL is used. tls_error() and drain_output() take none of their own and rely
// on their caller's.
struct OpenSsl {
  OpenSsl() { calls_inside.fetch_add(1); }
  ~OpenSsl() { calls_inside.fetch_sub(1); }
  OpenSsl(OpenSsl const&) = delete;
  OpenSsl& operator=(OpenSsl const&) = delete;
  bool usable() const noexcept { return !exiting.load(); }
};

}  // namespace

TlsSettings::~TlsSettings() {
  OpenSsl gate;
  // Destroying the context would call into OpenSSL, so past the gate it is leaked on purpose.
  if (!gate.usable()) (void)context_.release();
}

Result<std::shared_ptr<TlsSettings>> TlsSettings::make(TlsConfig const& config) {
  std::call_once(exit_hook, [] { std::atexit(close_gate); });
  OpenSsl gate;
  if (!gate.usable()) return Error{ErrorKind::Canceled, "The process is exiting."};
  std::shared_ptr<TlsSettings> settings(new TlsSettings());
  asio::ssl::context& context = *settings->context_;
  std::error_code ec;
  // Servers that speak nothing newer than TLS 1.1 are refused.
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression,
                      ec);
  settings->verify_ = config.verify;
  settings->servername_ = config.servername.value_or(std::string());
  context.set_verify_mode(config.verify ? asio::ssl::verify_peer : asio::ssl::verify_none, ec);
  if (config.verify) {
    // The first source given wins: the `ca` option, then ca_file, then the system's store. A fault
    // in the first two is a configuration error.
    if (!config.ca.empty()) {
      for (std::string const& pem : config.ca) {
        context.add_certificate_authority(asio::buffer(pem), ec);
        if (ec) return tls_config_error("option ca", ec);
      }
    } else if (!config.ca_file.empty()) {
      context.load_verify_file(config.ca_file, ec);
      if (ec) return tls_config_error("bundle of SSL_CERT_FILE", ec);
    } else {
      // OpenSSL's own paths and the first readable bundle are both loaded. Failures are dropped
      // here; a host without usable anchors shows up later as a failed certificate check in the
      // handshake.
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
    // The certificate goes in before the key, because OpenSSL compares a key with the certificate
    // already loaded.
    context.use_certificate_chain(asio::buffer(config.cert), ec);
    if (ec) return tls_config_error("option cert", ec);
    context.use_private_key(asio::buffer(config.key), asio::ssl::context::pem, ec);
    // Also refuses a key that is not the certificate's ("key values mismatch").
    if (ec) return tls_config_error("option key", ec);
  }
  ERR_clear_error();
  return settings;
}

namespace {
constexpr std::size_t kCipherChunk = 64 * 1024;
}  // namespace

// Without settings this stays a plain socket. When the gate is already shut, ssl_ stays null
// although secure() is true, and handshake() reports that as Canceled.
Transport::Transport(Socket::executor_type const& executor, std::shared_ptr<TlsSettings> tls)
    : socket_(executor), settings_(std::move(tls)) {
  if (!settings_) return;
  OpenSsl gate;
  if (!gate.usable()) return;
  ssl_ = SSL_new(settings_->context().native_handle());
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(incoming_, -1);
  SSL_set_bio(ssl_, incoming_, outgoing_);
  SSL_set_connect_state(ssl_);
  cipher_in_.resize(kCipherChunk);
}

Transport::~Transport() {
  OpenSsl gate;
  if (ssl_ && gate.usable()) SSL_free(ssl_);
}

// SSL_get_error comes first because it looks at the error queue that ERR_get_error then takes
// from. A close_notify becomes eof, a queued error keeps its code, and a failure with an empty
// queue counts as a cut-off stream.
std::error_code Transport::tls_error(int result) {
  int const kind = SSL_get_error(ssl_, result);
  unsigned long const code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

// Lets a read start with what an earlier one left behind. Going to the socket instead could wait
// forever for bytes that are already here.
bool Transport::has_buffered() const noexcept {
  OpenSsl gate;
  return gate.usable() && (BIO_ctrl_pending(incoming_) > 0 || SSL_has_pending(ssl_) == 1);
}

void Transport::take_cipher(std::size_t n) {
  OpenSsl gate;
  if (!gate.usable()) return;
  // The memory buffer takes a copy, so cipher_in_ is free for the next socket read. `n` is at most
  // kCipherChunk and fits an int.
  BIO_write(incoming_, cipher_in_.data(), static_cast<int>(n));
}

// SSL_read hands out one record at most, hence the loop. With room for 20000 bytes and two records
// of 16384 waiting, it takes 16384, then 3616; the other 12768 stay for the next read, which
// has_buffered() reports.
std::error_code Transport::decrypt(asio::mutable_buffer buffer, std::size_t& got) {
  OpenSsl gate;
  if (!gate.usable()) return asio::error::operation_aborted;
  char* const out = static_cast<char*>(buffer.data());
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

// Appends, so callers clear cipher_out_ first. `data` points into the buffer's own memory and must
// be copied before the reset.
void Transport::drain_output() {
  char* data = nullptr;
  long const pending = BIO_get_mem_data(outgoing_, &data);
  if (pending > 0) cipher_out_.append(data, static_cast<std::size_t>(pending));
  (void)BIO_reset(outgoing_);
}

// The memory buffer grows as needed, so SSL_write never waits for the socket and a result of 0 or
// less is a real failure. cipher_out_ is reused by each call: a second write before the first has
// finished would change bytes the socket is still sending.
std::error_code Transport::encrypt(asio::const_buffer buffer) {
  OpenSsl gate;
  if (!gate.usable()) return asio::error::operation_aborted;
  cipher_out_.clear();
  char const* in = static_cast<char const*>(buffer.data());
  std::size_t left = buffer.size();
  while (left > 0) {
    int const chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
    int const n = SSL_write(ssl_, in, chunk);
    if (n <= 0) return tls_error(n);
    in += n;
    left -= static_cast<std::size_t>(n);
  }
  drain_output();
  return {};
}

void Transport::keep_alive(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return;
  std::error_code ignored;
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  // Rounded up to whole seconds: 1 ms gives 1, 1500 ms gives 2, 2000 ms stays 2. Where the option
  // does not exist, the system's own idle time applies.
  int const seconds = static_cast<int>(std::max<long long>(1, (idle.count() + 999) / 1000));
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#endif
}

asio::awaitable<Status> Transport::handshake(std::string const& host) {
  if (!secure()) co_return Done{};
  if (!ssl_) co_return Error{ErrorKind::Canceled, "The process is exiting."};
  std::string const& name = settings_->servername().empty() ? host : settings_->servername();
  std::error_code ec;
  (void)asio::ip::make_address(name, ec);
  bool const is_ip = !ec;
  // SNI carries host names only, never addresses.
  if (!is_ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (settings_->verify()) {
    // Certificates list addresses and host names as different kinds of entries, so each needs its
    // own check.
    int const set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                          : SSL_set1_host(ssl_, name.c_str());
    if (set != 1) {
      ERR_clear_error();
      co_return Error{ErrorKind::Config, "TLS: cannot check the name `" + name + "`."};
    }
  }
  // Parsing a host name as an address has left an error in `ec`, which would end the loop below on
  // its first round.
  ec.clear();
  for (;;) {
    int result = 0;
    {
      // This scope ends before the waits below; a gate held across them would make close_gate()
      // wait for the network.
      OpenSsl gate;
      if (!gate.usable()) co_return Error{ErrorKind::Canceled, "The process is exiting."};
      result = SSL_do_handshake(ssl_);
      // The error is read on this thread, before any wait moves the coroutine.
      bool const wants_more = result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
      if (result != 1 && !wants_more) ec = tls_error(result);
      cipher_out_.clear();
      drain_output();
    }
    // Sent even when the handshake step failed, so that the server gets the alert. After a success
    // this carries our last message. A write error never replaces an earlier TLS error.
    if (!cipher_out_.empty()) {
      std::error_code wrote;
      co_await asio::async_write(socket_, asio::buffer(cipher_out_),
                                 asio::redirect_error(asio::use_awaitable, wrote));
      if (wrote && !ec) ec = wrote;
    }
    if (result == 1 && !ec) co_return Done{};
    if (ec) break;
    std::size_t const n = co_await socket_.async_read_some(
        asio::buffer(cipher_in_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    take_cipher(n);
  }
  OpenSsl gate;
  if (!gate.usable()) co_return Error{ErrorKind::Canceled, "The process is exiting."};
  std::string reason = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                           ? std::string("the server closed the connection")
                           : tls_reason(ec);
  // Adds the cause of a refused certificate, such as an expired one, which the general reason does
  // not tell.
  long const verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    reason.append(" (").append(X509_verify_cert_error_string(verified)).append(")");
  }
  ERR_clear_error();
  co_return io_error_custom("InvalidData", "TLS handshake failed: " + reason);
}

// Errors are ignored, so closing a socket that never connected or is already closed does no harm.
// Reads and writes still waiting on it end with an error.
void Transport::close() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Error Transport::error(std::error_code const& ec) const {
  // stream_truncated has a category of its own and needs the second test. A clean eof goes to
  // io_error(), just as on plain TCP.
  if (ec.category() == asio::error::get_ssl_category() ||
      ec == asio::ssl::error::stream_truncated) {
    OpenSsl gate;
    if (!gate.usable()) return Error{ErrorKind::Canceled, "The process is exiting."};
    ERR_clear_error();
    return io_error_custom("InvalidData", "TLS: " + tls_reason(ec));
  }
  return io_error(ec);
}

}  // namespace kesta::redis
