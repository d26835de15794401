// The add-on's entry: turns the export table into JavaScript values for each
// environment that loads the module.
#include <node_api.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "binding/entry/env_state.hpp"
#include "binding/entry/export_table.hpp"
#include "binding/errors/module_error.hpp"

namespace kesta::binding {

namespace {

// A null name marks the end of a list; only kExtraFunctions carries such an entry, and its loop
// stops there.
struct Export {
  char const* name;
  napi_callback callback;
};

// `#name` and the symbol macro take the same token, so the JavaScript name and the callback cannot
// drift apart. An entry x becomes Export{"x", KESTA_EXPORT_SYMBOL(KestaMethod, x)} with a trailing
// comma, which lets the entries follow one another inside the braces.
#define KESTA_LIST_KESTA_METHOD(name) Export{#name, KESTA_EXPORT_SYMBOL(KestaMethod, name)},
#define KESTA_LIST_SERVER_STATIC(name) Export{#name, KESTA_EXPORT_SYMBOL(ServerStatic, name)},
#define KESTA_LIST_FUNCTION(name) Export{#name, KESTA_EXPORT_SYMBOL(Function, name)},
#define KESTA_LIST_EXTRA_FUNCTION(name) Export{#name, KESTA_EXPORT_SYMBOL(ExtraFunction, name)},

// The callbacks themselves are constant-initialized (each is the address of
// a function), so building these tables does not depend on the order in
// which translation units initialise.
std::array const kKestaMethods = {KESTA_KESTA_METHODS(KESTA_LIST_KESTA_METHOD)};
std::array const kServerStatics = {KESTA_SERVER_STATICS(KESTA_LIST_SERVER_STATIC)};
std::array const kFunctions = {KESTA_FUNCTIONS(KESTA_LIST_FUNCTION)};
// Ends with an empty entry, so the list may be empty.
Export const kExtraFunctions[] = {KESTA_EXTRA_FUNCTIONS(KESTA_LIST_EXTRA_FUNCTION) Export{}};
// The array's size is deduced from the list, so adding or removing a method must change this count
// as well or the build stops.
static_assert(std::tuple_size_v<decltype(kKestaMethods)> == 48, "Kesta has 48 methods");

// Two flags because they answer different questions: the exchange on this one picks a single first
// registration, and the other tells later ones that it has finished.
std::atomic<bool> first_registration_claimed{false};
std::atomic<bool> first_registration_done{false};

// `new` from JavaScript is refused; the add-on's own constructions (the
// factory flag is up) get a bare instance to wrap.
napi_value refusing_constructor(napi_env env, napi_callback_info) {
  // Returning null leaves the freshly made `this` as the result of `new`, which is the bare
  // instance new_bare_instance asks for.
  if (factory_flag()) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

napi_property_descriptor method_descriptor(Export const& method,
                                           napi_property_attributes attributes) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = method.name;
  descriptor.method = method.callback;
  descriptor.attributes = attributes;
  return descriptor;
}

// Throws right away, unless the status is napi_pending_exception: then throw_into leaves the
// exception that is already pending in place, and this message is dropped.
void report(napi_env env, napi_status status, std::string message) {
  ModuleError(status, std::move(message)).throw_into(env);
}

void register_functions(napi_env env, napi_value exports) {
  for (Export const& exported : kFunctions) {
    std::string const name = exported.name;
    napi_value function = nullptr;
    napi_status status =
        napi_create_function(env, name.data(), name.size(), exported.callback, nullptr, &function);
    if (status != napi_ok) {
      report(env, status, "Failed to register function `" + name + "`");
      // One function that fails does not end the loop; the next names are still tried.
      continue;
    }
    status = napi_set_named_property(env, exports, name.c_str(), function);
    if (status != napi_ok) report(env, status, "Failed to register export `" + name + "`");
  }
}

// Symbol.for(name), from the host's own registry.
napi_status registered_symbol(napi_env env, char const* name, napi_value* symbol) {
  napi_value global = nullptr;
  napi_value symbol_class = nullptr;
  napi_value symbol_for = nullptr;
  napi_value key = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, "Symbol", &symbol_class);
  if (status == napi_ok) status = napi_get_named_property(env, symbol_class, "for", &symbol_for);
  if (status == napi_ok) status = napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key);
  if (status == napi_ok) status = napi_call_function(env, symbol_class, symbol_for, 1, &key, symbol);
  return status;
}

// The extra functions, on a null-prototype object held by the exports under
// a symbol that is neither enumerable nor a name: `Object.keys` and
// `Object.getOwnPropertyNames` of the exports see the three and nothing more.
void register_extra_functions(napi_env env, napi_value exports) {
  napi_value table = nullptr;
  napi_value null_value = nullptr;
  napi_value symbol = nullptr;
  napi_status status = napi_create_object(env, &table);
  if (status == napi_ok) status = napi_get_null(env, &null_value);
  if (status == napi_ok) {
    napi_value global = nullptr;
    napi_value object_class = nullptr;
    napi_value set_prototype = nullptr;
    // The arguments of Object.setPrototypeOf(table, null). Without a prototype, looking up a name
    // such as `toString` on the table finds nothing unless it was registered below.
    napi_value args[] = {table, null_value};
    status = napi_get_global(env, &global);
    if (status == napi_ok) status = napi_get_named_property(env, global, "Object", &object_class);
    if (status == napi_ok)
      status = napi_get_named_property(env, object_class, "setPrototypeOf", &set_prototype);
    if (status == napi_ok)
      status = napi_call_function(env, object_class, set_prototype, 2, args, nullptr);
  }
  if (status != napi_ok) {
    report(env, status, "Failed to register the extra functions");
    return;
  }
  for (Export const& exported : kExtraFunctions) {
    if (exported.name == nullptr) break;
    napi_value function = nullptr;
    status = napi_create_function(env, exported.name, NAPI_AUTO_LENGTH, exported.callback,
                                  nullptr, &function);
    if (status == napi_ok) status = napi_set_named_property(env, table, exported.name, function);
    if (status != napi_ok) {
      report(env, status, std::string("Failed to register function `") + exported.name + "`");
      // Unlike register_functions, a failure here gives up altogether. The table is attached to
      // the exports only after the loop, so a half-filled one is never reachable from JavaScript.
      return;
    }
  }
  status = registered_symbol(env, KESTA_EXTRA_SYMBOL, &symbol);
  if (status == napi_ok) {
    napi_property_descriptor descriptor{};
    // A symbol has no text form as a key, so the key goes in `name`; `utf8name` stays null from
    // the braces, which makes Node-API read `name` instead.
    descriptor.name = symbol;
    descriptor.value = table;
    descriptor.attributes = napi_default;  // not writable, enumerable or configurable
    status = napi_define_properties(env, exports, 1, &descriptor);
  }
  if (status != napi_ok) report(env, status, "Failed to register the extra functions");
}

// Defines the class, fills its prototype, records the constructor for new_bare_instance and then
// exports it. A failure in the first two steps returns early, so a class without its methods is
// not exported.
void register_class(napi_env env, napi_value exports, std::string const& name,
                    std::vector<napi_property_descriptor> const& descriptors) {
  std::string const failure =
      "Failed to register class `" + name + "` generate by struct `" + name + "`";
  // Statics go to the class itself; instance methods are defined on the
  // prototype afterwards, so that `constructor` stays its first own name.
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> methods;
  // The napi_static bit alone decides. Kesta's descriptors lack it, so its class is defined with 0
  // statics; both of Server's lists are split the same way, and its `methods` stays empty, which
  // skips the prototype step.
  for (auto const& descriptor : descriptors)
    ((descriptor.attributes & napi_static) != 0 ? statics : methods).push_back(descriptor);
  napi_value constructor = nullptr;
  napi_status status = napi_define_class(env, name.data(), name.size(), refusing_constructor,
                                         nullptr, statics.size(), statics.data(), &constructor);
  if (status != napi_ok) {
    report(env, status, failure);
    return;
  }
  if (!methods.empty()) {
    napi_value prototype = nullptr;
    status = napi_get_named_property(env, constructor, "prototype", &prototype);
    if (status == napi_ok)
      status = napi_define_properties(env, prototype, methods.size(), methods.data());
    if (status != napi_ok) {
      report(env, status, failure);
      return;
    }
  }
  // The registry holds a reference rather than the napi_value, since the handle is valid only
  // during this call. Without a state, or when the reference fails, the export below is still
  // attempted, but new_bare_instance will not find the class.
  if (EnvState* const state = env_state()) {
    auto reference = Reference::create(env, constructor, failure);
    if (reference)
      state->constructors.insert_or_assign(name, std::move(reference).value());
    else
      reference.error().throw_into(env);
  }
  status = napi_set_named_property(env, exports, name.c_str(), constructor);
  if (status != napi_ok) report(env, status, failure);
}

std::vector<napi_property_descriptor> kesta_descriptors() {
  std::vector<napi_property_descriptor> descriptors;
  for (Export const& method : kKestaMethods) {
    // The flags are 1, 2 and 4, so each method gets 7, as an ordinary assigned property would
    // have. Combining them yields an integer, hence the cast back to the enum.
    descriptors.push_back(method_descriptor(
        method, static_cast<napi_property_attributes>(napi_writable | napi_enumerable |
                                                      napi_configurable)));
  }
  return descriptors;
}

std::vector<napi_property_descriptor> server_descriptors() {
  std::vector<napi_property_descriptor> descriptors;
  // napi_static is the only flag, so the factories are neither writable, enumerable nor
  // configurable, in contrast to Kesta's methods.
  for (Export const& factory : kServerStatics)
    descriptors.push_back(method_descriptor(factory, napi_static));
  return descriptors;
}

}  // namespace

}  // namespace kesta::binding

// Node looks this symbol up by name, so it must keep C linkage and its exact spelling. Failures
// are thrown into `env` and the later steps still run; `exports` is returned either way.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace kesta::binding;
  // The first caller gets false and goes on; one that arrives meanwhile gets true and yields until
  // the first has stored its done flag. After that, registrations no longer wait, not even for
  // each other.
  if (first_registration_claimed.exchange(true)) {
    while (!first_registration_done.load()) std::this_thread::yield();
  }
  // Must come before register_class, which stores the constructors in this state.
  if (Checked installed = install_env_state(env); !installed) installed.error().throw_into(env);
  take_host_scheduler(env);
  register_functions(env, exports);
  register_class(env, exports, "Kesta", kesta_descriptors());
  register_class(env, exports, "Server", server_descriptors());
  register_extra_functions(env, exports);
  if (Checked channel = open_release_channel(env); !channel) channel.error().throw_into(env);
  // Stored last, so a waiting thread goes on only when every step of the first registration has
  // run.
  first_registration_done.store(true);
  return exports;
}
