// conn's onEvent: a client's events carried to a JavaScript function on its
// own thread-safe function, one per client, which never keeps the event loop
// alive and is let go after the stop, the last event a client reports.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>

#include "binding/errors/module_error.hpp"
#include "redis/connection/client_events.hpp"

namespace kesta::binding {

class EventSink final : public redis::ClientObserver {
 public:
  // JavaScript thread; `function` is the handler.
  static Expected<std::shared_ptr<EventSink>> make(napi_env env, napi_value function);

  EventSink(EventSink const&) = delete;
  EventSink& operator=(EventSink const&) = delete;
  ~EventSink() override;

  void notify(redis::ClientEvent event) noexcept override;

  // Shared with the thread-safe function's finalizer: the host frees the
  // function with its environment, and `function` goes null under the lock
  // before it does.
  struct Line {
    std::mutex mutex;
    napi_threadsafe_function function = nullptr;
  };

  explicit EventSink(std::shared_ptr<Line> line) : line_(std::move(line)) {}

 private:
  void release(std::unique_lock<std::mutex>& lock) noexcept;

  std::shared_ptr<Line> line_;
};

}  // namespace kesta::binding
