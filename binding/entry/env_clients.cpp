#include "binding/entry/env_clients.hpp"

#include <algorithm>

namespace kesta::binding {

void EnvClients::add(adapter::Handle const& client) {
  // Clients quit and collected leave expired entries: drop them now and
  // then, so the list stays as long as the live clients.
  if (clients_.size() >= prune_at_) {
    std::erase_if(clients_, [](auto const& entry) { return entry.expired(); });
    prune_at_ = std::max<std::size_t>(16, clients_.size() * 2);
  }
  clients_.push_back(client);
}

void EnvClients::close_all() noexcept {
  for (auto const& entry : clients_) {
    if (auto client = entry.lock()) client->close();
  }
  clients_.clear();
}

}  // namespace kesta::binding
