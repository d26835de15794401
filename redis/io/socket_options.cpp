/*
 * Sets TCP options on a connected socket as a best effort: a refused option is ignored and the
 * connection goes on without it.
 */
#include "redis/io/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

namespace kesta::redis {

void apply_socket_options(asio::ip::tcp::socket& socket, std::chrono::milliseconds keep_alive) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (keep_alive.count() <= 0) return;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  // Whole seconds, rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1.
  int const seconds = static_cast<int>(std::max<long long>(1, (keep_alive.count() + 999) / 1000));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#endif
}

}  // namespace kesta::redis
