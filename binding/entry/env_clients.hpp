// The clients made in one JavaScript environment, closed when it is torn
// down: a worker thread that ends must not leave connections open for the
// life of the process. Used only on the environment's own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "adapter/client.hpp"

namespace kesta::binding {

class EnvClients {
 public:
  void add(adapter::Handle const& client);
  // No QUIT: connections close at once and pending calls fail; their
  // outcomes are dropped with the environment.
  void close_all() noexcept;

 private:
  std::vector<std::weak_ptr<redis::Client>> clients_;
  std::size_t prune_at_ = 16;
};

// A client that no Kesta object owns yet. Dropped so (its environment went
// away while it connected, or the object could not be made), it is closed:
// nothing else could ever stop it.
class UnclaimedClient {
 public:
  explicit UnclaimedClient(adapter::Handle client) noexcept : client_(std::move(client)) {}
  UnclaimedClient(UnclaimedClient&&) noexcept = default;
  ~UnclaimedClient() {
    if (client_) client_->close();
  }

  adapter::Handle const& get() const noexcept { return client_; }
  // Once an object owns the client: this no longer closes it.
  void claimed() noexcept { client_.reset(); }

 private:
  adapter::Handle client_;
};

}  // namespace kesta::binding
