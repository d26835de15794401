#include "redis/wire/request_shelf.hpp"

#include <memory>
#include <new>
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

struct Buffers {
  Buffers() {
    commands.reserve(kShelved);
    replies.reserve(kShelved);
  }
  std::vector<std::string> commands;
  std::vector<std::vector<Value>> replies;
};

// Trivially destructible, so it is usable at any point of the thread's
// life; Closer frees the buffers when the thread ends.
struct Shelf {
  Buffers* buffers;
  bool closed;
};

thread_local Shelf shelf{};

struct Closer {
  void arm() noexcept {}
  ~Closer() {
    shelf.closed = true;
    delete std::exchange(shelf.buffers, nullptr);
  }
};

thread_local Closer closer;

Buffers* buffers() noexcept {
  if (shelf.closed) return nullptr;
  if (shelf.buffers == nullptr) {
    shelf.buffers = new (std::nothrow) Buffers();
    closer.arm();  // its destructor, at the thread's end, frees the shelf
  }
  return shelf.buffers;
}

}  // namespace

void shelve_request_buffers(std::string& commands, std::vector<Value>& replies) noexcept {
  // A short command lives inside its string, with nothing to keep.
  bool const keep_commands = commands.capacity() > std::string().capacity() &&
                             commands.capacity() <= kKeptCommandBytes;
  bool const keep_replies = replies.capacity() > 0 && replies.capacity() <= kKeptReplies;
  if (!keep_commands && !keep_replies) return;
  Buffers* const kept = buffers();
  if (kept == nullptr) return;
  // Never past the room reserved: pushing allocates nothing.
  if (keep_commands && kept->commands.size() < kShelved) {
    commands.clear();
    kept->commands.push_back(std::move(commands));
  }
  if (keep_replies && kept->replies.size() < kShelved) {
    replies.clear();
    kept->replies.push_back(std::move(replies));
  }
}

RequestPtr shelved_request() {
  RequestPtr request = std::allocate_shared<Request>(RecyclingAllocator<Request>{});
  Buffers* const kept = shelf.closed ? nullptr : shelf.buffers;
  if (kept == nullptr) return request;
  if (!kept->commands.empty()) {
    request->commands = std::move(kept->commands.back());
    kept->commands.pop_back();
  }
  if (!kept->replies.empty()) {
    request->replies = std::move(kept->replies.back());
    kept->replies.pop_back();
  }
  return request;
}

std::size_t shelved_buffers() noexcept {
  if (shelf.buffers == nullptr) return 0;
  return shelf.buffers->commands.size() + shelf.buffers->replies.size();
}

}  // namespace kesta::redis
