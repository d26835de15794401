// A seed for the jitter generators. std::random_device would do, but
// libstdc++'s pulls in arc4random, which ties a statically linked C++ library
// to glibc 2.36; the kernel's getrandom, asked through syscall(), needs no
// symbol of its own, and bionic has arc4random on every API level.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#if defined(__ANDROID__)
#include <stdlib.h>
#elif defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kesta::redis {

inline std::uint32_t random_seed() {
  std::uint32_t seed = 0;
#if defined(__ANDROID__)
  arc4random_buf(&seed, sizeof seed);
  return seed;
#else
#if defined(__linux__) && defined(SYS_getrandom)
  if (syscall(SYS_getrandom, &seed, sizeof seed, 0) == static_cast<long>(sizeof seed)) return seed;
#endif
  // Jitter only spreads reconnections apart: the clock and an address differ
  // enough between processes and clients when the kernel cannot help.
  auto const now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  auto const place = reinterpret_cast<std::uintptr_t>(&seed);
  std::seed_seq mixed{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                      static_cast<std::uint32_t>(place), static_cast<std::uint32_t>(place >> 16)};
  mixed.generate(&seed, &seed + 1);
  return seed;
#endif
}

}  // namespace kesta::redis
