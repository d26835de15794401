#include "redis/connection/request_shelf.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "redis/recycled_blocks.hpp"

namespace kesta::redis {

namespace {

// A few windows of calls in flight per loop.
constexpr std::size_t kShelved = 512;
// Room kept for a small command and its reply; a request that carried more
// gives it back, so the shelf never holds a large write.
constexpr std::size_t kKeptCommandBytes = 256;
constexpr std::size_t kKeptReplies = 4;

// Trivially destructible, so it is usable at any point of the thread's
// life; Closer empties it when the thread ends.
struct Shelf {
  Request* kept[kShelved];
  std::size_t count;
  bool armed;
  bool closed;
};

thread_local Shelf shelf{};

struct Closer {
  void arm() noexcept {}
  ~Closer() {
    shelf.closed = true;
    while (shelf.count > 0) delete shelf.kept[--shelf.count];
  }
};

thread_local Closer closer;

// Back to a new request's state, keeping small buffers.
void clear(Request& request) {
  std::string commands = std::move(request.commands);
  std::vector<Value> replies = std::move(request.replies);
  request = Request{};
  commands.clear();
  replies.clear();
  if (commands.capacity() <= kKeptCommandBytes) request.commands = std::move(commands);
  if (replies.capacity() <= kKeptReplies) request.replies = std::move(replies);
}

struct Shelve {
  void operator()(Request* request) const noexcept {
    // Cleared first: what the request held may drop other requests.
    clear(*request);
    if (shelf.closed || shelf.count == kShelved) {
      delete request;
      return;
    }
    if (!shelf.armed) {
      shelf.armed = true;
      closer.arm();  // its destructor, at the thread's end, frees the shelf
    }
    shelf.kept[shelf.count++] = request;
  }
};

}  // namespace

RequestPtr shelved_request() {
  Request* const request = shelf.count > 0 ? shelf.kept[--shelf.count] : new Request();
  // Should the count's block fail, the request goes back to the shelf.
  return RequestPtr(request, Shelve{}, RecyclingAllocator<Request>{});
}

std::size_t shelved_requests() noexcept { return shelf.count; }

}  // namespace kesta::redis
