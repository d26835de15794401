/*
 * Prepares handshake, keep-alive and TLS options from a deployment's settings, and decides whether
 * a connection is to be left once a master is announced.
 */
#include "redis/sentinel/access.hpp"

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
      // The handshake and keep-alive stay filled in, so only tls_error tells of this failure.
      access.tls_error = std::move(tls).error();
    }
  }
  return access;
}

bool leaves_on_switch(SentinelRole role, std::string const& serving, Node const& announced) {
  bool const at_new_master = serving == node_address(announced);
  // Other roles leave when their own node became the master.
  return role == SentinelRole::Master ? !at_new_master : at_new_master;
}

}  // namespace kesta::redis
