// What conn's `cache` asks for: part of the configuration record.
#pragma once

#include <chrono>
#include <cstddef>

namespace kesta::redis {

struct CacheSettings {
  // Keys, values and bookkeeping together.
  std::size_t max_bytes = std::size_t{64} << 20;
  std::chrono::milliseconds ttl{0};  // 0: kept until invalidated or evicted
};

}  // namespace kesta::redis
