// The host's OpenSSL tears itself down at process exit while the worker
// threads still run. An exit handler registered after OpenSSL's own (so run
// before it) closes the gate and waits for the calls inside it; past the
// gate, no OpenSSL call is made and TLS objects are left to the exit.
#pragma once

#include "redis/error.hpp"

namespace kesta::redis {

// Held around every OpenSSL call: the exit handler waits for the holders.
class OpenSslGate {
 public:
  OpenSslGate();
  ~OpenSslGate();
  OpenSslGate(OpenSslGate const&) = delete;
  OpenSslGate& operator=(OpenSslGate const&) = delete;

  // False once the process is exiting: make no OpenSSL call then.
  bool usable() const noexcept;

  // Registers the exit handler, once; before the first TLS object is made.
  static void arm();
};

// What a TLS step answers once the gate is closed.
Error process_exiting();

}  // namespace kesta::redis
