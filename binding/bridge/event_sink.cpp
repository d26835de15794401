#include "binding/bridge/event_sink.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/entry/env_state.hpp"

namespace kesta::binding {

namespace {

using redis::ClientEvent;

std::string_view type_name_of(ClientEvent::Type type) noexcept {
  switch (type) {
    case ClientEvent::Type::Connect:
      return "connect";
    case ClientEvent::Type::Disconnect:
      return "disconnect";
    case ClientEvent::Type::Reconnecting:
      return "reconnecting";
    case ClientEvent::Type::Stop:
      return "stop";
    case ClientEvent::Type::Topology:
      return "topology";
  }
  return "connect";
}

void set_text(napi_env env, napi_value object, char const* key, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  napi_set_named_property(env, object, key, value);
}

void set_number(napi_env env, napi_value object, char const* key, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  napi_set_named_property(env, object, key, value);
}

void set_error(napi_env env, napi_value object, char const* key,
               std::optional<redis::Error> const& error) {
  napi_value value = nullptr;
  if (error)
    value = ModuleError::from_client(*error).to_js(env);
  else
    napi_get_undefined(env, &value);
  napi_set_named_property(env, object, key, value);
}

// { type, address, role, error, cause, attempt, delay, masters }, each where
// the type has it (cause: reconnecting and stop, when known).
napi_value to_object(napi_env env, ClientEvent const& event) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  set_text(env, object, "type", type_name_of(event.type));
  bool const about_a_node = event.type == ClientEvent::Type::Connect ||
                            event.type == ClientEvent::Type::Disconnect ||
                            event.type == ClientEvent::Type::Reconnecting;
  if (about_a_node) {
    set_text(env, object, "address", event.address);
    set_text(env, object, "role", redis::role_name(event.role));
  }
  if (event.type == ClientEvent::Type::Disconnect || event.type == ClientEvent::Type::Stop)
    set_error(env, object, "error", event.error);
  // Only where it is known: a stop after quit() has none.
  if (event.cause) set_error(env, object, "cause", event.cause);
  if (event.type == ClientEvent::Type::Reconnecting) {
    set_number(env, object, "attempt", event.attempt);
    set_number(env, object, "delay", static_cast<double>(event.delay.count()));
  }
  if (event.type == ClientEvent::Type::Topology)
    set_number(env, object, "masters", static_cast<double>(event.masters));
  return object;
}

// On the JavaScript thread, every event that waits, in order. A handler
// that throws does not reach the client: its error is raised as uncaught,
// as for an event listener, and the next event is handled all the same.
void call_handler(napi_env env, napi_value handler, void* context, void*) {
  auto& line = **static_cast<std::shared_ptr<EventSink::Line>*>(context);
  std::vector<ClientEvent> events = line.events.take();
  if (env == nullptr || handler == nullptr) return;
  for (ClientEvent const& event : events) {
    if (environment_closing()) return;
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value argument = to_object(env, event);
    if (napi_call_function(env, undefined, handler, 1, &argument, nullptr) == napi_ok) continue;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) continue;
    napi_value thrown = nullptr;
    if (napi_get_and_clear_last_exception(env, &thrown) == napi_ok)
      napi_fatal_exception(env, thrown);
  }
}

// The host frees the function with its environment: nothing wakes it after.
void finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<EventSink::Line>> line(
      static_cast<std::shared_ptr<EventSink::Line>*>(data));
  (void)(*line)->events.close();
}

}  // namespace

Expected<std::shared_ptr<EventSink>> EventSink::make(napi_env env, napi_value function) {
  auto line = std::make_shared<Line>();
  auto context = std::make_unique<std::shared_ptr<Line>>(line);
  napi_value name = nullptr;
  KESTA_NAPI(napi_create_string_utf8(env, "kesta onEvent", NAPI_AUTO_LENGTH, &name),
             "Failed to create the name of the onEvent handler");
  napi_threadsafe_function made = nullptr;
  KESTA_NAPI(napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, context.get(),
                                             &finalized, context.get(), &call_handler, &made),
             "Failed to create the onEvent handler's threadsafe function");
  context.release();  // the finalizer's now
  line->function = made;
  // Events never keep the process running.
  napi_unref_threadsafe_function(env, made);
  return std::make_shared<EventSink>(std::move(line));
}

namespace {

void release(napi_threadsafe_function function) noexcept {
  napi_release_threadsafe_function(function, napi_tsfn_release);
}

}  // namespace

EventSink::~EventSink() {
  napi_threadsafe_function const function = line_->function;
  (void)line_->events.close([function] { release(function); });
}

void EventSink::notify(ClientEvent event) noexcept {
  napi_threadsafe_function const function = line_->function;
  auto const wake = [function] {
    napi_call_threadsafe_function(function, nullptr, napi_tsfn_nonblocking);
  };
  // The handler may hold the client: letting go after the stop lets both be
  // collected. What is queued by then is still handed over.
  if (event.type == ClientEvent::Type::Stop) {
    (void)line_->events.push_last(std::move(event), wake, [function] { release(function); });
    return;
  }
  (void)line_->events.push(std::move(event), wake);
}

}  // namespace kesta::binding
