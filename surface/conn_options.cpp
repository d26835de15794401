/*
 * Turns the options objects given from JavaScript into client settings, refusing unknown keys and
 * wrong values with an error that names the option. For conn, a table pairs each key with a
 * reader; the reader checks and converts the value at once, and the result is kept as an edit that
 * apply_to later plays onto a redis::Config. Reading therefore needs the JavaScript environment,
 * while applying works from converted values. Sentinel options take a shorter path: they are read
 * key by key into a plain struct, sharing the TLS reader. The first failure ends the reading, and
 * nothing read so far is returned.
 */
#include "surface/conn_options.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/bridge/event_sink.hpp"
#include "binding/convert/arguments.hpp"
#include "binding/convert/value_types.hpp"

namespace kesta::surface {

using binding::Checked;
using binding::Done;
using binding::Expected;
using binding::is_array;
using binding::is_plain_object;
using binding::ModuleError;
using binding::type_of;
using std::chrono::milliseconds;

namespace {

// Time limits and delays beyond this (24 days) are surely a mistake.
constexpr double kMaxMillis = 2147483647;

// The key goes between backquotes and `expected` completes the sentence: "reconnect.maxDelay" with
// "at least reconnect.minDelay" gives "Invalid option `reconnect.maxDelay`: expected at least
// reconnect.minDelay". Callers pass the full dotted key, since no prefix is added here.
ModuleError invalid(std::string_view key, std::string_view expected) {
  std::string message = "Invalid option `";
  message.append(key).append("`: expected ").append(expected);
  return ModuleError(napi_invalid_arg, std::move(message));
}

// This overload and the template below let only() search a plain list of names and the rows of
// kConnOptions with the same loop.
std::string_view key_of(std::string_view key) { return key; }
template <class Row>
std::string_view key_of(Row const& row) {
  return row.key;
}

// One object of options: its own keys must all be known; undefined values
// count as absent.
class OptionObject {
 public:
  // The prefix, such as "tls.", appears in messages only; properties are looked up by their bare
  // names.
  OptionObject(napi_env env, napi_value object, std::string prefix)
      : env_(env), object_(object), prefix_(std::move(prefix)) {}

  // `known`: the keys, or rows that each have a `key`.
  template <class Keys>
  Checked only(Keys const& known) {
    // Names are checked, not values, so an unknown key is refused even when its value is
    // undefined. Symbol keys and inherited ones are not listed and so pass unnoticed; an index
    // such as 0 is listed as the string "0" and refused.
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
      // Node-API cuts a longer name to fit and ends it with a NUL, leaving at most 63 bytes. A cut
      // name cannot match by accident, because the known keys are far shorter; a new key must stay
      // below that length too.
      char buffer[64];
      std::size_t length = 0;
      KESTA_NAPI(napi_get_value_string_utf8(env_, name_value, buffer, sizeof buffer, &length),
                 "Failed to read an option name");
      std::string_view const name(buffer, length);
      bool found = false;
      for (auto const& candidate : known) found = found || key_of(candidate) == name;
      if (!found) {
        std::string message = "Unknown option `";
        message.append(prefix_).append(name);
        // A length of 63 means the buffer is full, so the name may have been cut and the message
        // shows that with dots.
        if (length + 1 >= sizeof buffer) message.append("...");
        message.append("`");
        return ModuleError(napi_invalid_arg, std::move(message));
      }
    }
    return Done{};
  }

  // The value of `key`, or nullptr when absent or undefined.
  Expected<napi_value> get(std::string_view key) {
    // The lookup needs a NUL-terminated name, which a string_view does not promise, hence the
    // copy.
    std::string const name(key);
    napi_value value = nullptr;
    KESTA_NAPI(napi_get_named_property(env_, object_, name.c_str(), &value),
               "Failed to get option `" + prefix_ + name + "`");
    // Callers can test the result with a plain `if`. A JavaScript null is not treated as absent:
    // it is returned like other values and left to the reader to judge.
    if (type_of(env_, value) == napi_undefined) return static_cast<napi_value>(nullptr);
    return value;
  }

 private:
  // Both handles belong to the running callback, so an OptionObject must not be kept beyond it.
  napi_env env_;
  napi_value object_;
  std::string prefix_;
};

// Takes numbers only, with no coercion: the string "5" is refused. NaN and the infinities do pass,
// so each caller has to apply its own range check.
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
  std::string const expected =
      low > 0 ? "a positive integer of milliseconds" : "a non-negative integer of milliseconds";
  KESTA_TRY(number, read_number(env, value, key, expected));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. 1.5 fails the trunc test, 2147483647 is accepted and 2147483648 is not.
  if (!(number >= low && number <= kMaxMillis) || std::trunc(number) != number)
    return invalid(key, expected);
  // The cast relies on the range check above; converting a double that does not fit the integer
  // type is undefined behaviour.
  return milliseconds(static_cast<long long>(number));
}

// Strict: truthy and falsy values such as 1, 0 or "" are errors, not booleans.
Expected<bool> read_boolean(napi_env env, napi_value value, std::string const& key) {
  bool flag = false;
  if (type_of(env, value) != napi_boolean || napi_get_value_bool(env, value, &flag) != napi_ok)
    return invalid(key, "a boolean");
  return flag;
}

// The type is tested first so that a wrong type is reported under the option's name; a failure
// inside read_text is passed on as it is.
Expected<std::string> read_string(napi_env env, napi_value value, std::string const& key) {
  if (type_of(env, value) != napi_string) return invalid(key, "a string");
  return binding::read_text(env, value);
}

// PEM text: a string, a Buffer or a Uint8Array.
Expected<std::string> read_pem(napi_env env, napi_value value, std::string const& key) {
  // Only the JavaScript type is checked here. Whether the content really is PEM is not examined at
  // this point.
  if (type_of(env, value) == napi_string) return read_string(env, value, key);
  if (auto bytes = binding::uint8_array_bytes(env, value)) return std::move(*bytes);
  return invalid(key, "PEM as a string, Buffer or Uint8Array");
}

// Fills the caller's `tls` step by step, so after an error it may be half filled and has to be
// dropped, as tls_option does.
Checked read_tls_object(napi_env env, napi_value value, redis::TlsConfig& tls) {
  OptionObject options(env, value, "tls.");
  if (auto known = options.only(std::initializer_list<std::string_view>{
          "ca", "cert", "key", "servername", "rejectUnauthorized"});
      !known)
    return std::move(known).error();
  KESTA_TRY(ca, options.get("ca"));
  // Certificates keep their order in the array, and an error names the element: a bad second entry
  // is reported as `tls.ca[1]`.
  if (ca && is_array(env, ca)) {
    std::uint32_t count = 0;
    KESTA_NAPI(napi_get_array_length(env, ca, &count), "Failed to get Array length");
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value item = nullptr;
      KESTA_NAPI(napi_get_element(env, ca, i, &item), "Failed to get option `tls.ca`");
      KESTA_TRY(pem, read_pem(env, item, "tls.ca[" + std::to_string(i) + "]"));
      tls.ca.push_back(std::move(pem));
    }
    // An empty array is refused because it would otherwise look like an absent `ca`, and
    // tls_option would then fall back to SSL_CERT_FILE.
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
  // True when exactly one of the two is given. The error names the missing one: with only `cert`
  // present it is reported under tls.key.
  if (!cert != !key) return invalid(cert ? "tls.key" : "tls.cert", "both tls.cert and tls.key");
  KESTA_TRY(servername, options.get("servername"));
  if (servername) {
    KESTA_TRY(text, read_string(env, servername, "tls.servername"));
    // An embedded NUL is refused because a C string would end there, leaving a different, shorter
    // name.
    if (text.empty() || text.find('\0') != std::string::npos)
      return invalid("tls.servername", "a host name");
    tls.servername = std::move(text);
  }
  KESTA_TRY(reject, options.get("rejectUnauthorized"));
  if (reject) {
    KESTA_TRY(flag, read_boolean(env, reject, "tls.rejectUnauthorized"));
    tls.verify = flag;
  }
  return Done{};
}

// Takes false or an object. Fields that are not given keep the policy's own defaults, except the
// longest delay, which starts at 100 ms.
Expected<redis::ReconnectPolicy> read_reconnect(napi_env env, napi_value value) {
  redis::ReconnectPolicy policy;
  // Set before anything is read, so the comparison at the end always has a value to dereference.
  policy.max_delay = milliseconds(100);
  if (type_of(env, value) == napi_boolean) {
    bool flag = true;
    napi_get_value_bool(env, value, &flag);
    // true is refused instead of being read as "use the defaults"; leaving the key out does that.
    if (flag) return invalid("reconnect", "false or { attempts, minDelay, maxDelay }");
    policy.max_attempts = 0;
    return policy;
  }
  if (!is_plain_object(env, value))
    return invalid("reconnect", "false or { attempts, minDelay, maxDelay }");
  OptionObject options(env, value, "reconnect.");
  if (auto known =
          options.only(std::initializer_list<std::string_view>{"attempts", "minDelay", "maxDelay"});
      !known)
    return std::move(known).error();
  KESTA_TRY(attempts, options.get("attempts"));
  if (attempts) {
    constexpr std::string_view kExpected = "a non-negative integer or Infinity";
    KESTA_TRY(number, read_number(env, attempts, "reconnect.attempts", kExpected));
    // Infinity becomes the kUnlimited marker. A finite count must be strictly below that marker,
    // so no ordinary number can turn into "unlimited" by accident. NaN and 2.5 fall through to the
    // error.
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
  // Only an explicit maxDelay can conflict. { minDelay: 500 } alone raises the longest delay from
  // 100 to 500 ms, while { minDelay: 500, maxDelay: 200 } is an error.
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
    // The range '!' to '~' leaves out the space just below it and DEL just above it. Bytes of
    // non-ASCII characters fail too, whether char is signed (negative) or unsigned (above '~').
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// The readers of the table below: each checks a present value and gives what
// goes into the configuration; its error names the key.

// true, or an object of TLS options; false gives none.
Expected<std::optional<redis::TlsConfig>> tls_option(napi_env env, napi_value value,
                                                     std::string_view key) {
  bool on = false;
  bool const flag = type_of(env, value) == napi_boolean;
  if (flag) napi_get_value_bool(env, value, &on);
  if (!flag && !is_plain_object(env, value))
    return invalid(key, "true, false or { ca, cert, key, servername, rejectUnauthorized }");
  // An empty optional is still a value: for conn it is stored as an edit that sets the
  // configuration's tls to none.
  if (flag && !on) return std::optional<redis::TlsConfig>();
  redis::TlsConfig tls;
  if (!flag) {
    // For plain true this is skipped and the TLS defaults stay. SSL_CERT_FILE below then applies
    // to true and to an object without `ca`, but never overrides certificates that were given.
    if (auto read = read_tls_object(env, value, tls); !read) return std::move(read).error();
  }
  // Read here, on the JavaScript thread, which alone changes the environment.
  if (char const* file = std::getenv("SSL_CERT_FILE"); file && tls.ca.empty()) tls.ca_file = file;
  return std::optional<redis::TlsConfig>(std::move(tls));
}

// A duration of at least `Low` milliseconds.
template <int Low>
Expected<milliseconds> millis_option(napi_env env, napi_value value, std::string_view key) {
  // With the bound as a template argument, each minimum is a function of its own that can be named
  // in the option table.
  return read_millis(env, value, std::string(key), Low);
}

// A positive duration, or false for 0 (off).
Expected<milliseconds> millis_or_off_option(napi_env env, napi_value value, std::string_view key) {
  // Switching off must be written as false: the number 0 goes to millis_option<1> and is refused,
  // and so is true.
  if (type_of(env, value) != napi_boolean) return millis_option<1>(env, value, key);
  KESTA_TRY(flag, read_boolean(env, value, std::string(key)));
  if (flag) return invalid(key, "false or a positive integer of milliseconds");
  return milliseconds(0);
}

// Gives read_reconnect the signature the table needs. The key is unused because read_reconnect
// spells out its own names.
Expected<redis::ReconnectPolicy> reconnect_option(napi_env env, napi_value value,
                                                  std::string_view) {
  return read_reconnect(env, value);
}

Expected<std::optional<std::string>> name_option(napi_env env, napi_value value,
                                                 std::string_view key) {
  KESTA_TRY(text, read_string(env, value, std::string(key)));
  if (!valid_client_name(text))
    return invalid(key, "a non-empty string of printable ASCII without spaces");
  return std::optional<std::string>(std::move(text));
}

// A function, called with each lifecycle event of the client.
Expected<std::shared_ptr<redis::ClientObserver>> event_option(napi_env env, napi_value value,
                                                              std::string_view key) {
  // Checked before the sink is made, so a value that is not a function never gets one. The shared
  // pointer lives in the edit, and each configuration the edit is applied to shares it.
  if (type_of(env, value) != napi_function) return invalid(key, "a function");
  KESTA_TRY(sink, binding::EventSink::make(env, value));
  return std::shared_ptr<redis::ClientObserver>(std::move(sink));
}

Expected<bool> boolean_option(napi_env env, napi_value value, std::string_view key) {
  return read_boolean(env, value, std::string(key));
}

// How many blocking connections a node may have.
Expected<unsigned> blocking_connections_option(napi_env env, napi_value value,
                                               std::string_view key) {
  constexpr std::string_view kExpected = "an integer from 1 to 1000";
  KESTA_TRY(count, read_number(env, value, std::string(key), kExpected));
  // As in read_millis, the negated range also catches NaN, and it comes before the cast to
  // unsigned.
  if (!(count >= 1 && count <= 1000) || std::trunc(count) != count) return invalid(key, kExpected);
  return static_cast<unsigned>(count);
}

// A prefix for every key: a string of at most 1 KiB (empty: none).
Expected<std::string> key_prefix_option(napi_env env, napi_value value, std::string_view key) {
  KESTA_TRY(text, read_string(env, value, std::string(key)));
  // size() counts UTF-8 bytes, not characters: 342 characters of three bytes each make 1026 and
  // are refused.
  if (text.size() > 1024) return invalid(key, "a string of at most 1024 bytes");
  return text;
}

// Where a cluster's reads go: 'master' (every call) or 'replica'.
Expected<bool> read_from_option(napi_env env, napi_value value, std::string_view key) {
  KESTA_TRY(text, read_string(env, value, std::string(key)));
  // The comparison is exact, so "Replica" is refused.
  if (text != "master" && text != "replica") return invalid(key, "'master' or 'replica'");
  return text == "replica";
}

// { maxBytes, ttl }: the bound in bytes of kept replies (64 MiB unless
// given) and how long one is kept (0 or absent: until invalidated).
Expected<std::optional<redis::CacheSettings>> cache_option(napi_env env, napi_value value,
                                                           std::string_view key) {
  if (!is_plain_object(env, value)) return invalid(key, "an object { maxBytes, ttl }");
  OptionObject options(env, value, "cache.");
  if (auto known = options.only(std::initializer_list<std::string_view>{"maxBytes", "ttl"}); !known)
    return std::move(known).error();
  redis::CacheSettings settings;
  KESTA_TRY(max_bytes, options.get("maxBytes"));
  if (max_bytes) {
    constexpr std::string_view kExpected = "an integer of bytes from 1024 to 2^48";
    KESTA_TRY(number, read_number(env, max_bytes, "cache.maxBytes", kExpected));
    // The upper bound is 2^48. Doubles hold every integer up to 2^53 exactly, so no value in this
    // range has been rounded.
    if (!(number >= 1024 && number <= 281474976710656.0) || std::trunc(number) != number)
      return invalid("cache.maxBytes", kExpected);
    settings.max_bytes = static_cast<std::size_t>(number);
  }
  KESTA_TRY(ttl, options.get("ttl"));
  if (ttl) {
    KESTA_TRY(millis, read_millis(env, ttl, "cache.ttl", 0));
    settings.ttl = millis;
  }
  // The result always holds settings, so even an empty object {} turns the cache on with its
  // defaults. Only leaving the key out leaves the configuration's own value in place.
  return std::optional<redis::CacheSettings>(settings);
}

// Reads a present value with `Read` and sets the client configuration's
// `Field` to it.
template <auto Field, auto Read>
Checked into(napi_env env, napi_value value, std::string_view key, ConnOptions& options) {
  // The conversion happens now, while the JavaScript value is valid; the edit captures the result
  // and needs no environment when it runs.
  KESTA_TRY(read, Read(env, value, key));
  // The edit copies the value and must not move it out: start_conn applies the same options to a
  // trial configuration to look for `cache`, and connect_task applies them again to the real one.
  options.edits.emplace_back(
      [read = std::move(read)](redis::Config& config) { config.*Field = read; });
  return Done{};
}

// The same for a setting conn keeps itself (`Field` of ConnOptions).
template <auto Field, auto Read>
Checked into_conn(napi_env env, napi_value value, std::string_view key, ConnOptions& options) {
  // Written straight into ConnOptions, with no edit, so apply_to does not carry it; connect_task
  // reads the field itself.
  KESTA_TRY(read, Read(env, value, key));
  options.*Field = std::move(read);
  return Done{};
}

// Holds plain function pointers so that the table can be constexpr; each use of into or into_conn
// in a row creates the matching function.
struct ConnOption {
  std::string_view key;
  // Called only for a present value, so readers do not have to handle undefined.
  Checked (*read)(napi_env env, napi_value value, std::string_view key, ConnOptions& options);
  // What an options object without the key sets; none: the client's own default.
  void (*absent)(redis::Config& config) = nullptr;
};

using redis::Config;

// Every key of conn's options, read in this order. A new key is one row.
constexpr ConnOption kConnOptions[] = {
    {"tls", into<&Config::tls, tls_option>},
    {"connectTimeout", into<&Config::connect_timeout, millis_option<1>>},
    {"commandTimeout", into<&Config::command_timeout, millis_option<0>>},
    {"reconnect", into<&Config::reconnect, reconnect_option>},
    {"keepAlive", into<&Config::keep_alive, millis_or_off_option>,
     [](Config& config) { config.keep_alive = milliseconds(30000); }},
    {"pingInterval", into<&Config::ping_interval, millis_or_off_option>},
    {"name", into<&Config::name, name_option>},
    {"onEvent", into<&Config::observer, event_option>},
    {"callStack", into_conn<&ConnOptions::call_stack, boolean_option>},
    {"blockingConnections", into<&Config::blocking_connections, blocking_connections_option>},
    {"isolateBlocking", into<&Config::isolate_blocking, boolean_option>},
    {"keyPrefix", into<&Config::key_prefix, key_prefix_option>},
    {"readFrom", into<&Config::read_from_replicas, read_from_option>},
    {"cache", into<&Config::cache, cache_option>},
};

}  // namespace

// Edits run in table order and overwrite what the configuration held. Being const and copying its
// values, this can be called for several configurations.
void ConnOptions::apply_to(redis::Config& config) const {
  for (Edit const& edit : edits) edit(config);
}

Expected<std::optional<ConnOptions>> read_conn_options(napi_env env, napi_value value) {
  // With no options object there are no edits at all, not even those of the rows' `absent`
  // functions.
  if (value == nullptr || type_of(env, value) == napi_undefined)
    return std::optional<ConnOptions>();
  if (!is_plain_object(env, value)) return invalid("options", "an object");
  OptionObject options(env, value, "");
  // All names are checked before any value is read, so a misspelt key is reported ahead of a bad
  // value.
  if (auto known = options.only(kConnOptions); !known) return std::move(known).error();
  ConnOptions read;
  // Follows the table and not the order in the object, so with several bad values the one whose
  // row comes first is reported.
  for (ConnOption const& option : kConnOptions) {
    KESTA_TRY(present, options.get(option.key));
    if (present) {
      if (auto done = option.read(env, present, option.key, read); !done)
        return std::move(done).error();
    } else if (option.absent) {
      // An options object without keepAlive gets 30000 ms this way, while a call without any
      // options object keeps the client's own default.
      read.edits.emplace_back(option.absent);
    }
  }
  return std::optional<ConnOptions>(std::move(read));
}

// Absent options give the struct's defaults, not an empty optional as read_conn_options does.
Expected<SentinelOptions> read_sentinel_options(napi_env env, napi_value value) {
  SentinelOptions read;
  if (value == nullptr || type_of(env, value) == napi_undefined) return read;
  if (!is_plain_object(env, value)) return invalid("options", "an object");
  OptionObject options(env, value, "");
  if (auto known = options.only(
          std::initializer_list<std::string_view>{"username", "password", "tls", "role"});
      !known)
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
  // A password alone is accepted, a user name alone is not. The test is for presence, so an empty
  // string counts as given.
  if (read.username && !read.password) return invalid("password", "a string with username");
  KESTA_TRY(tls, options.get("tls"));
  if (tls) {
    // Same rules as conn's `tls`, including the fallback to SSL_CERT_FILE; false leaves TLS off.
    KESTA_TRY(config, tls_option(env, tls, "tls"));
    read.tls = std::move(config);
  }
  KESTA_TRY(role, options.get("role"));
  if (role) {
    KESTA_TRY(text, read_string(env, role, "role"));
    if (text != "master" && text != "replica") return invalid("role", "'master' or 'replica'");
    // Two outcomes are enough because the line above has already refused other text. Without the
    // key the struct's default role stays.
    read.role = text == "master" ? redis::SentinelRole::Master : redis::SentinelRole::Replica;
  }
  return read;
}

}  // namespace kesta::surface
