// The bytes of one write, without I/O: the waiting requests one after the
// other, the short ones copied together into one buffer, a long one written
// from its own string, so a large argument is not copied on its way to the
// socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/wire/request.hpp"

namespace kesta::redis {

class WritePlan {
 public:
  // A request this long is written from where it is; shorter ones are
  // cheaper copied and coalesced.
  static constexpr std::size_t kInPlace = 64 * 1024;

  // Appends what `request`'s attempt puts on the wire.
  void add(RequestPtr const& request) {
    if (request->commands.size() < kInPlace) return request->append_wire(copied_);
    if (request->asking) copied_.append(kAskingCommand);
    end_copied();
    parts_.push_back(Part{0, 0, request});
  }

  // The parts in order, each a view valid until the next clear().
  template <class Visit>
  void for_each(Visit&& visit) {
    end_copied();
    for (Part const& part : parts_) {
      visit(part.held ? std::string_view(part.held->commands)
                      : std::string_view(copied_).substr(part.begin, part.end - part.begin));
    }
  }

  bool empty() const noexcept { return copied_.empty() && parts_.empty(); }

  // Lets the requests go; a buffer grown past `keep` bytes is freed too.
  void clear(std::size_t keep) {
    parts_.clear();
    copied_.clear();
    copied_end_ = 0;
    if (copied_.capacity() > keep) std::string().swap(copied_);
  }

 private:
  struct Part {
    std::size_t begin = 0;  // of copied_, when held is null
    std::size_t end = 0;
    std::shared_ptr<Request const> held;  // written from its own bytes
  };

  void end_copied() {
    if (copied_.size() == copied_end_) return;
    parts_.push_back(Part{copied_end_, copied_.size(), nullptr});
    copied_end_ = copied_.size();
  }

  std::string copied_;
  std::size_t copied_end_ = 0;  // the part of copied_ given a Part already
  std::vector<Part> parts_;
};

}  // namespace kesta::redis
