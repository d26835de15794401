// The options every connection's TCP socket gets once connected.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

namespace kesta::redis {

// No Nagle delay, and TCP keepalive with `keep_alive` idle time before the
// first probe (0: off).
void apply_socket_options(asio::ip::tcp::socket& socket, std::chrono::milliseconds keep_alive);

}  // namespace kesta::redis
