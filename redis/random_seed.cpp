// With the C++ library linked in statically, its random_device object file
// comes along with the exception classes and refers to glibc 2.36's
// arc4random, although nothing here makes a random_device. The add-on's link
// renames that reference (--wrap=arc4random) to this function, so the binary
// keeps to older glibc releases.
#include "redis/random_seed.hpp"

#if defined(__linux__) && !defined(__ANDROID__)
extern "C" std::uint32_t __wrap_arc4random() { return kesta::redis::random_seed(); }
#endif
