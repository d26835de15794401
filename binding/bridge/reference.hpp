// A strong Node-API reference that is released exactly once, on the thread
// that made it.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "binding/errors/module_error.hpp"

namespace kesta::binding {

class Reference {
 public:
  Reference() = default;
  static Expected<Reference> create(napi_env env, napi_value value,
                                    std::string_view failure_message);
  // One more count on a reference that someone else owns (an object's own
  // reference): released by unref alone, never deleted.
  static Expected<Reference> count_on(napi_env env, napi_ref shared,
                                      std::string_view failure_message);

  Reference(Reference&& other) noexcept
      : env_(std::exchange(other.env_, nullptr)),
        ref_(std::exchange(other.ref_, nullptr)),
        owner_(other.owner_),
        counted_(other.counted_) {}
  Reference& operator=(Reference&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = std::exchange(other.env_, nullptr);
      ref_ = std::exchange(other.ref_, nullptr);
      owner_ = other.owner_;
      counted_ = other.counted_;
    }
    return *this;
  }
  Reference(Reference const&) = delete;
  Reference& operator=(Reference const&) = delete;
  ~Reference() { reset(); }

  explicit operator bool() const noexcept { return ref_ != nullptr; }
  Expected<napi_value> value(std::string failure_message) const;

  // Unref then delete. Off its own thread the reference is handed back to
  // its environment instead.
  void reset() noexcept;
  // Like reset, but a failing release is a broken invariant.
  void release_or_fault() noexcept;
  // Forgets the reference: for environments already torn down.
  void abandon() noexcept { ref_ = nullptr; }

 private:
  Reference(napi_env env, napi_ref ref, bool counted)
      : env_(env), ref_(ref), owner_(std::this_thread::get_id()), counted_(counted) {}

  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  std::thread::id owner_;
  bool counted_ = false;
};

}  // namespace kesta::binding
