/*
 * Turns the options objects for a connection and for Sentinel from JavaScript values into typed
 * C++ ones, or into an error that names the wrong option. An OptionObject first refuses unknown
 * keys, then hands out one value at a time, nullptr for an absent one. Small readers check its
 * type and range, and the readers of `tls` and `reconnect` treat their nested objects the same
 * way. The first fault ends the reading, so a caller gets a full result or none. What was read
 * reaches a client configuration in a separate step, apply_to(), which needs no JavaScript
 * environment.
 */
#include "src/lib/conn_options.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/bridge/event_sink.hpp"
#include "binding/convert/arguments.hpp"

namespace kesta::lib {

using binding::Checked;
using binding::Done;
using binding::Expected;
using binding::ModuleError;
using std::chrono::milliseconds;

namespace {

// Time limits and delays beyond this (24 days) are surely a mistake.
constexpr double kMaxMillis = 2147483647;

// `key` is the full path of the option, as the user would write it: "tls.ca" with "at least one
// certificate" gives "Invalid option `tls.ca`: expected at least one certificate".
ModuleError invalid(std::string_view key, std::string_view expected) {
  std::string message = "Invalid option `";
  message.append(key).append("`: expected ").append(expected);
  return ModuleError(napi_invalid_arg, std::move(message));
}

// A failed query counts as undefined, so the type checks built on this refuse the value, and
// OptionObject::get() takes it as absent.
napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return napi_undefined;
  return type;
}

bool is_array(napi_env env, napi_value value) {
  bool result = false;
  return napi_is_array(env, value, &result) == napi_ok && result;
}

// Node-API reports arrays and typed arrays as objects too, so both are ruled out by hand; a Buffer
// is a Uint8Array and goes with them. Null and functions have types of their own and fail the
// first test.
bool is_plain_object(napi_env env, napi_value value) {
  if (type_of(env, value) != napi_object || is_array(env, value)) return false;
  bool typed = false;
  napi_is_typedarray(env, value, &typed);
  return !typed;
}

// One object of options: its own keys must all be known; undefined values
// count as absent.
class OptionObject {
 public:
  // `prefix` is empty or ends in a dot, such as "tls.", and only goes in front of names in
  // messages. The object is held as a plain napi_value, so this must not outlive the native call
  // that made it.
  OptionObject(napi_env env, napi_value object, std::string prefix)
      : env_(env), object_(object), prefix_(std::move(prefix)) {}

  // Looks at own enumerable string keys; symbols and inherited keys are passed over. A key set to
  // undefined must still be a known one. Called before the first get(), so that a misspelt name is
  // reported rather than silently ignored.
  Checked only(std::initializer_list<std::string_view> known) {
    napi_value names = nullptr;
    KESTA_NAPI(napi_get_all_property_names(
                   env_, object_, napi_key_own_only,
                   static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                   napi_key_numbers_to_strings, &names),
               "Failed to get property names of the options");
    std::uint32_t count = 0;
    KESTA_NAPI(napi_get_array_length(env_, names, &count), "Failed to get Array length");
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value name_value = nullptr;
      KESTA_NAPI(napi_get_element(env_, names, i, &name_value), "Failed to get an option name");
      char buffer[64];
      std::size_t length = 0;
      // Node-API cuts a longer name to fit and ends it with a zero, so at most 63 bytes arrive.
      // The known names are far shorter, so a cut name cannot match one by accident.
      KESTA_NAPI(napi_get_value_string_utf8(env_, name_value, buffer, sizeof buffer, &length),
                 "Failed to read an option name");
      std::string_view const name(buffer, length);
      bool found = false;
      for (std::string_view candidate : known) found = found || candidate == name;
      if (!found) {
        std::string message = "Unknown option `";
        message.append(prefix_).append(name);
        // A length of 63 fills the buffer, so the name may have gone on: the dots show that in the
        // message.
        if (length + 1 >= sizeof buffer) message.append("...");
        message.append("`");
        return ModuleError(napi_invalid_arg, std::move(message));
      }
    }
    return Done{};
  }

  // The value of `key`, or nullptr when absent or undefined.
  Expected<napi_value> get(std::string_view key) {
    std::string const name(key);
    napi_value value = nullptr;
    KESTA_NAPI(napi_get_named_property(env_, object_, name.c_str(), &value),
               "Failed to get option `" + prefix_ + name + "`");
    // Only undefined becomes nullptr. A JavaScript null is handed out as a value, and the reader
    // of the option then refuses it for its type.
    if (type_of(env_, value) == napi_undefined) return static_cast<napi_value>(nullptr);
    return value;
  }

 private:
  napi_env env_;
  napi_value object_;
  std::string prefix_;
};

// Checks the type only: NaN and Infinity are JavaScript numbers and pass, so each caller must test
// the range before casting.
Expected<double> read_number(napi_env env, napi_value value, std::string const& key,
                             std::string_view expected) {
  double number = 0;
  if (type_of(env, value) != napi_number || napi_get_value_double(env, value, &number) != napi_ok)
    return invalid(key, expected);
  return number;
}

// An integer count of milliseconds in [low, kMaxMillis].
Expected<milliseconds> read_millis(napi_env env, napi_value value, std::string const& key,
                                   double low) {
  // The callers' `low` is 0 or 1, and the wording follows it.
  std::string const expected =
      low > 0 ? "a positive integer of milliseconds" : "a non-negative integer of milliseconds";
  KESTA_TRY(number, read_number(env, value, key, expected));
  // The range test is written as a negation so that NaN, for which both comparisons are false, is
  // refused. Infinity fails the upper bound, and 1.5 fails because its truncation is 1. The cast
  // below is defined only after these tests.
  if (!(number >= low && number <= kMaxMillis) || std::trunc(number) != number)
    return invalid(key, expected);
  return milliseconds(static_cast<long long>(number));
}

Expected<bool> read_boolean(napi_env env, napi_value value, std::string const& key) {
  bool flag = false;
  if (type_of(env, value) != napi_boolean || napi_get_value_bool(env, value, &flag) != napi_ok)
    return invalid(key, "a boolean");
  return flag;
}

// Nothing is converted to text: the number 5 is refused, not read as "5".
Expected<std::string> read_string(napi_env env, napi_value value, std::string const& key) {
  if (type_of(env, value) != napi_string) return invalid(key, "a string");
  return binding::read_text(env, value);
}

// PEM text: a string, a Buffer or a Uint8Array.
Expected<std::string> read_pem(napi_env env, napi_value value, std::string const& key) {
  if (type_of(env, value) == napi_string) return read_string(env, value, key);
  if (auto bytes = binding::uint8_array_bytes(env, value)) return std::move(*bytes);
  return invalid(key, "PEM as a string, Buffer or Uint8Array");
}

// Fills `tls` as it goes, so an error can leave it half filled; read_tls() then drops it. `value`
// must be a plain object already, which read_tls_option() sees to.
Checked read_tls_object(napi_env env, napi_value value, redis::TlsConfig& tls) {
  OptionObject options(env, value, "tls.");
  if (auto known = options.only({"ca", "cert", "key", "servername", "rejectUnauthorized"}); !known)
    return std::move(known).error();
  KESTA_TRY(ca, options.get("ca"));
  if (ca && is_array(env, ca)) {
    std::uint32_t count = 0;
    KESTA_NAPI(napi_get_array_length(env, ca, &count), "Failed to get Array length");
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value item = nullptr;
      KESTA_NAPI(napi_get_element(env, ca, i, &item), "Failed to get option `tls.ca`");
      // The index goes into the name, so a wrong third item is reported as `tls.ca[2]`.
      KESTA_TRY(pem, read_pem(env, item, "tls.ca[" + std::to_string(i) + "]"));
      tls.ca.push_back(std::move(pem));
    }
    // An empty array must not pass for an absent `ca`: read_tls() takes an empty list as leave to
    // use SSL_CERT_FILE instead.
    if (tls.ca.empty()) return invalid("tls.ca", "at least one certificate");
  } else if (ca) {
    KESTA_TRY(pem, read_pem(env, ca, "tls.ca"));
    tls.ca.push_back(std::move(pem));
  }
  KESTA_TRY(cert, options.get("cert"));
  if (cert) {
    KESTA_TRY(pem, read_pem(env, cert, "tls.cert"));
    tls.cert = std::move(pem);
  }
  KESTA_TRY(key, options.get("key"));
  if (key) {
    KESTA_TRY(pem, read_pem(env, key, "tls.key"));
    tls.key = std::move(pem);
  }
  // True when exactly one of the two was given. The error names the missing one: a `cert` alone is
  // reported as a fault of `tls.key`.
  if (!cert != !key) return invalid(cert ? "tls.key" : "tls.cert", "both tls.cert and tls.key");
  KESTA_TRY(servername, options.get("servername"));
  if (servername) {
    KESTA_TRY(text, read_string(env, servername, "tls.servername"));
    // A zero byte inside the name would cut it short wherever it is read as a C string.
    if (text.empty() || text.find('\0') != std::string::npos)
      return invalid("tls.servername", "a host name");
    tls.servername = std::move(text);
  }
  KESTA_TRY(reject, options.get("rejectUnauthorized"));
  if (reject) {
    KESTA_TRY(flag, read_boolean(env, reject, "tls.rejectUnauthorized"));
    // The two flags mean the same way round: false turns verification off. Without the key, the
    // default of TlsConfig stays.
    tls.verify = flag;
  }
  return Done{};
}

// true, or an object of TLS options.
Expected<redis::TlsConfig> read_tls(napi_env env, napi_value value) {
  redis::TlsConfig tls;
  // A boolean here is true, since read_tls_option() has already answered false, and it leaves the
  // defaults of TlsConfig in place.
  if (type_of(env, value) != napi_boolean) {
    if (auto read = read_tls_object(env, value, tls); !read) return std::move(read).error();
  }
  // Read here, on the JavaScript thread, which alone changes the environment.
  if (char const* file = std::getenv("SSL_CERT_FILE"); file && tls.ca.empty()) tls.ca_file = file;
  return tls;
}

// `tls`: true, false or an object; none for false.
Expected<std::optional<redis::TlsConfig>> read_tls_option(napi_env env, napi_value tls) {
  bool on = false;
  bool const flag = type_of(env, tls) == napi_boolean;
  if (flag) napi_get_value_bool(env, tls, &on);
  if (!flag && !is_plain_object(env, tls))
    return invalid("tls", "true, false or { ca, cert, key, servername, rejectUnauthorized }");
  // False gives an empty optional, which is a success; the error above is for values of another
  // kind.
  if (flag && !on) return std::optional<redis::TlsConfig>();
  KESTA_TRY(config, read_tls(env, tls));
  return std::optional<redis::TlsConfig>(std::move(config));
}

Expected<redis::ReconnectPolicy> read_reconnect(napi_env env, napi_value value) {
  redis::ReconnectPolicy policy;
  // Set before anything is read, so the comparison at the end has a value to look at whether or
  // not `maxDelay` was given.
  policy.max_delay = milliseconds(100);
  if (type_of(env, value) == napi_boolean) {
    // Starts as true, so a failed read ends in the error below and does not switch reconnecting
    // off.
    bool flag = true;
    napi_get_value_bool(env, value, &flag);
    if (flag) return invalid("reconnect", "false or { attempts, minDelay, maxDelay }");
    policy.max_attempts = 0;
    return policy;
  }
  if (!is_plain_object(env, value))
    return invalid("reconnect", "false or { attempts, minDelay, maxDelay }");
  OptionObject options(env, value, "reconnect.");
  if (auto known = options.only({"attempts", "minDelay", "maxDelay"}); !known)
    return std::move(known).error();
  KESTA_TRY(attempts, options.get("attempts"));
  if (attempts) {
    constexpr std::string_view kExpected = "a non-negative integer or Infinity";
    KESTA_TRY(number, read_number(env, attempts, "reconnect.attempts", kExpected));
    // Infinity has its own branch because it cannot be cast to an integer. The next branch stops
    // below kUnlimited, so a finite count is never mistaken for the unlimited mark; NaN and
    // negative numbers fall through to the error.
    if (number == INFINITY) {
      policy.max_attempts = redis::ReconnectPolicy::kUnlimited;
    } else if (number >= 0 && number < redis::ReconnectPolicy::kUnlimited &&
               std::trunc(number) == number) {
      policy.max_attempts = static_cast<unsigned>(number);
    } else {
      return invalid("reconnect.attempts", kExpected);
    }
  }
  KESTA_TRY(min_delay, options.get("minDelay"));
  if (min_delay) {
    KESTA_TRY(delay, read_millis(env, min_delay, "reconnect.minDelay", 0));
    policy.delay = delay;
  }
  KESTA_TRY(max_delay, options.get("maxDelay"));
  if (max_delay) {
    KESTA_TRY(delay, read_millis(env, max_delay, "reconnect.maxDelay", 0));
    policy.max_delay = delay;
  }
  // Keeps the longest delay at or above the first one. With `minDelay` 500 and no `maxDelay`, the
  // default of 100 is raised to 500; with an explicit `maxDelay` of 200 the two contradict each
  // other, and the user is told.
  if (*policy.max_delay < policy.delay) {
    if (max_delay) return invalid("reconnect.maxDelay", "at least reconnect.minDelay");
    policy.max_delay = policy.delay;
  }
  return policy;
}

// What the server takes as a client name: printable ASCII, no spaces.
bool valid_client_name(std::string const& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The range leaves out the space, just below '!', and control characters. Bytes of non-ASCII
    // text are refused whether char is signed (they are negative) or unsigned (they are above
    // '~').
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

// Optional fields overwrite `config` only when they were given, so what it held before survives.
// keep_alive, ping_interval and isolate_blocking are copied in any case, so the values held here
// win even when the user named none of them.
void ConnOptions::apply_to(redis::Config& config) const {
  if (tls) config.tls = tls;
  if (connect_timeout) config.connect_timeout = *connect_timeout;
  if (command_timeout) config.command_timeout = *command_timeout;
  if (reconnect) config.reconnect = *reconnect;
  config.keep_alive = keep_alive;
  config.ping_interval = ping_interval;
  if (name) config.name = name;
  if (blocking_connections) config.blocking_connections = *blocking_connections;
  config.isolate_blocking = isolate_blocking;
  if (on_event) config.observer = on_event;
}

// Absent options give an empty optional, while an empty object gives a ConnOptions with its
// defaults; the caller can tell them apart. Null is refused.
Expected<std::optional<ConnOptions>> read_conn_options(napi_env env, napi_value value) {
  if (value == nullptr || type_of(env, value) == napi_undefined)
    return std::optional<ConnOptions>();
  if (!is_plain_object(env, value)) return invalid("options", "an object");
  OptionObject options(env, value, "");
  if (auto known = options.only({"tls", "connectTimeout", "commandTimeout", "reconnect",
                                 "keepAlive", "pingInterval", "name", "onEvent", "callStack",
                                 "blockingConnections", "isolateBlocking"});
      !known)
    return std::move(known).error();
  ConnOptions read;

  KESTA_TRY(tls, options.get("tls"));
  if (tls) {
    KESTA_TRY(config, read_tls_option(env, tls));
    read.tls = std::move(config);
  }
  // A duration in milliseconds, absent when the key is; with `or_false`,
  // false gives 0 (off).
  auto duration = [&](std::string_view key, double low,
                      bool or_false = false) -> Expected<std::optional<milliseconds>> {
    // This `value` is the single option and hides the outer one, the whole options object.
    KESTA_TRY(value, options.get(key));
    if (!value) return std::optional<milliseconds>();
    if (or_false && type_of(env, value) == napi_boolean) {
      KESTA_TRY(flag, read_boolean(env, value, std::string(key)));
      if (flag) return invalid(key, "false or a positive integer of milliseconds");
      // Returned before the range check, which is how 0 gets past a `low` of 1: for `keepAlive`,
      // false gives 0 but the number 0 is refused.
      return std::optional<milliseconds>(milliseconds(0));
    }
    KESTA_TRY(limit, read_millis(env, value, std::string(key), low));
    return std::optional<milliseconds>(limit);
  };
  KESTA_TRY(connect_timeout, duration("connectTimeout", 1));
  read.connect_timeout = connect_timeout;
  // Unlike the connect timeout, 0 is accepted here. The optional then holds a zero and still
  // counts as given in apply_to().
  KESTA_TRY(command_timeout, duration("commandTimeout", 0));
  read.command_timeout = command_timeout;
  KESTA_TRY(reconnect, options.get("reconnect"));
  if (reconnect) {
    KESTA_TRY(policy, read_reconnect(env, reconnect));
    read.reconnect = policy;
  }
  KESTA_TRY(keep_alive, duration("keepAlive", 1, true));
  // An absent key leaves the default of ConnOptions; false arrives here as a present 0 and
  // replaces it.
  if (keep_alive) read.keep_alive = *keep_alive;
  KESTA_TRY(ping_interval, duration("pingInterval", 1, true));
  if (ping_interval) read.ping_interval = *ping_interval;
  KESTA_TRY(name, options.get("name"));
  if (name) {
    KESTA_TRY(text, read_string(env, name, "name"));
    if (!valid_client_name(text))
      return invalid("name", "a non-empty string of printable ASCII without spaces");
    read.name = std::move(text);
  }
  KESTA_TRY(on_event, options.get("onEvent"));
  if (on_event) {
    if (type_of(env, on_event) != napi_function) return invalid("onEvent", "a function");
    KESTA_TRY(sink, binding::EventSink::make(env, on_event));
    // `read` holds the sink from here on, so it is let go along with `read` if a later option is
    // refused.
    read.on_event = std::move(sink);
  }
  KESTA_TRY(call_stack, options.get("callStack"));
  if (call_stack) {
    KESTA_TRY(flag, read_boolean(env, call_stack, "callStack"));
    read.call_stack = flag;
  }
  KESTA_TRY(blocking_connections, options.get("blockingConnections"));
  if (blocking_connections) {
    constexpr std::string_view kExpected = "an integer from 1 to 1000";
    KESTA_TRY(count, read_number(env, blocking_connections, "blockingConnections", kExpected));
    // Negated for the same reason as in read_millis(): NaN must not reach the cast.
    if (!(count >= 1 && count <= 1000) || std::trunc(count) != count)
      return invalid("blockingConnections", kExpected);
    read.blocking_connections = static_cast<unsigned>(count);
  }
  KESTA_TRY(isolate_blocking, options.get("isolateBlocking"));
  if (isolate_blocking) {
    KESTA_TRY(flag, read_boolean(env, isolate_blocking, "isolateBlocking"));
    read.isolate_blocking = flag;
  }
  return std::optional<ConnOptions>(std::move(read));
}

// Absent options give the defaults of SentinelOptions, not an empty optional as in
// read_conn_options().
Expected<SentinelOptions> read_sentinel_options(napi_env env, napi_value value) {
  SentinelOptions read;
  if (value == nullptr || type_of(env, value) == napi_undefined) return read;
  if (!is_plain_object(env, value)) return invalid("options", "an object");
  OptionObject options(env, value, "");
  if (auto known = options.only({"username", "password", "tls", "role"}); !known)
    return std::move(known).error();
  KESTA_TRY(username, options.get("username"));
  if (username) {
    KESTA_TRY(text, read_string(env, username, "username"));
    read.username = std::move(text);
  }
  KESTA_TRY(password, options.get("password"));
  if (password) {
    KESTA_TRY(text, read_string(env, password, "password"));
    read.password = std::move(text);
  }
  // A password alone is accepted, a username alone is not. An empty username still counts as
  // given, since the test is for presence.
  if (read.username && !read.password) return invalid("password", "a string with username");
  KESTA_TRY(tls, options.get("tls"));
  if (tls) {
    // The same reader as for the connection itself, so the same forms are taken, SSL_CERT_FILE
    // applies here too, and errors name `tls` keys alike.
    KESTA_TRY(config, read_tls_option(env, tls));
    read.tls = std::move(config);
  }
  KESTA_TRY(role, options.get("role"));
  if (role) {
    KESTA_TRY(text, read_string(env, role, "role"));
    // An exact match, with case. As other words end here, the choice below can take whatever is
    // not "master" for a replica.
    if (text != "master" && text != "replica") return invalid("role", "'master' or 'replica'");
    read.role = text == "master" ? redis::SentinelRole::Master : redis::SentinelRole::Replica;
  }
  return read;
}

}  // namespace kesta::lib
