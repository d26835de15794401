// Requests kept for reuse by the thread that dropped them, buffers and all:
// a call's request is made and dropped on its client's loop, hundreds in a
// burst, and a kept one comes with room for its command and its reply.
#pragma once

#include "redis/connection/request.hpp"

namespace kesta::redis {

// A request as a new one, from the calling thread's shelf when it holds one.
// It goes back to the shelf of the thread that drops its last reference,
// or is freed when that shelf is full.
RequestPtr shelved_request();

// The requests on the calling thread's shelf, for tests.
std::size_t shelved_requests() noexcept;

}  // namespace kesta::redis
