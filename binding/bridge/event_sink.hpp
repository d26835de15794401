// conn's onEvent: a client's events carried to a JavaScript function on its
// own thread-safe function, one per client, which never keeps the event loop
// alive and is let go after the stop, the last event a client reports.
#pragma once

#include <node_api.h>

#include <memory>

#include "binding/errors/module_error.hpp"
#include "redis/batch_inbox.hpp"
#include "redis/wire/client_events.hpp"

namespace kesta::binding {

class EventSink final : public redis::ClientObserver {
 public:
  // JavaScript thread; `function` is the handler.
  static Expected<std::shared_ptr<EventSink>> make(napi_env env, napi_value function);

  EventSink(EventSink const&) = delete;
  EventSink& operator=(EventSink const&) = delete;
  ~EventSink() override;

  void notify(redis::ClientEvent event) noexcept override;

  // Shared with the thread-safe function's finalizer. Events wait in the
  // inbox, and one call of the function hands JavaScript a burst of them.
  // The inbox closes before the function is let go (after the stop, or by
  // the host with its environment), so no wake reaches a freed function.
  struct Line {
    redis::BatchInbox<redis::ClientEvent> events;
    napi_threadsafe_function function = nullptr;
  };

  explicit EventSink(std::shared_ptr<Line> line) : line_(std::move(line)) {}

 private:
  std::shared_ptr<Line> line_;
};

}  // namespace kesta::binding
