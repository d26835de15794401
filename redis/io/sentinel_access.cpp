/*
 * Packs a sentinel deployment's own credentials and TLS settings into what a connection needs,
 * handing a TLS setup failure back inside the result instead of failing the call.
 */
#include "redis/io/sentinel_access.hpp"

#include "redis/io/tls_settings.hpp"
#include "redis/wire/handshake.hpp"

namespace kesta::redis {

SentinelAccess sentinel_access(Sentinel const& deployment, std::chrono::milliseconds keep_alive) {
  SentinelAccess access;
  Config config;
  config.username = deployment.username;
  config.password = deployment.password;
  config.protocol = Protocol::Resp2;
  access.handshake = encode_handshake(config);
  access.options.keep_alive = keep_alive;
  if (deployment.tls) {
    auto tls = TlsSettings::make(*deployment.tls);
    if (tls) {
      access.options.tls = std::move(tls).value();
    } else {
      // options.tls stays as it was constructed here, so tls_error is the caller's only sign that
      // TLS was asked for.
      access.tls_error = std::move(tls).error();
    }
  }
  return access;
}

}  // namespace kesta::redis
