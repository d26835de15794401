/*
 * Builds a Router and hands it out as a Client, moving both arguments in.
 */
#include "redis/client.hpp"

#include "redis/io/router_driver.hpp"

namespace kesta::redis {

std::shared_ptr<Client> make_client(asio::any_io_executor executor, Config config) {
  return std::make_shared<Router>(std::move(executor), std::move(config));
}

}  // namespace kesta::redis
