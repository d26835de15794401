// The buffers of dropped requests, kept for reuse by the thread that
// dropped them: a call's request is made and dropped on its client's loop,
// hundreds in a burst, and a new one comes with room for its command and its
// replies.
#pragma once

#include <cstddef>

#include "redis/wire/request.hpp"

namespace kesta::redis {

// A new request, made from the calling thread's cache of blocks, with the
// buffers of a request dropped on this thread when it has some.
RequestPtr shelved_request();

// The buffers on the calling thread's shelf, for tests.
std::size_t shelved_buffers() noexcept;

}  // namespace kesta::redis
