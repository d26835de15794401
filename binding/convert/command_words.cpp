#include "binding/convert/command_words.hpp"

#include "binding/convert/arguments.hpp"
#include "redis/commands/refused_commands.hpp"
#include "redis/text/number.hpp"

namespace kesta::binding {

namespace {

ModuleError invalid(std::string message) {
  return ModuleError(napi_invalid_arg, std::move(message));
}

Expected<std::string> string_of(napi_env env, napi_value value) {
  std::size_t length = 0;
  KESTA_NAPI(napi_get_value_string_utf8(env, value, nullptr, 0, &length), "Failed to read string");
  std::string text(length, '\0');
  KESTA_NAPI(napi_get_value_string_utf8(env, value, text.data(), length + 1, &length),
             "Failed to read string");
  return text;
}

}  // namespace

Expected<std::string> read_word(napi_env env, napi_value value, std::string_view where) {
  napi_valuetype type = napi_undefined;
  KESTA_NAPI(napi_typeof(env, value, &type), "Failed to read argument type");
  switch (type) {
    case napi_string: return string_of(env, value);
    case napi_number: {
      double number = 0;
      KESTA_NAPI(napi_get_value_double(env, value, &number), "Failed to read number");
      return redis::text::format_double(number);
    }
    case napi_bigint: {
      napi_value text = nullptr;
      KESTA_NAPI(napi_coerce_to_string(env, value, &text), "Failed to read bigint");
      return string_of(env, text);
    }
    default: break;
  }
  if (auto bytes = uint8_array_bytes(env, value)) return std::move(*bytes);
  return invalid(std::string(where) +
                 " must be a string, number, bigint, Uint8Array or Buffer; got " +
                 type_name(type));
}

Expected<std::vector<std::string>> read_command_words(napi_env env, napi_value const* argv,
                                                     std::size_t argc, std::string_view context,
                                                     PositionName const& where) {
  std::string const prefix = std::string(context) + ": ";
  if (argc == 0) return invalid(prefix + "the command's name is missing");
  napi_valuetype type = napi_undefined;
  KESTA_NAPI(napi_typeof(env, argv[0], &type), "Failed to read argument type");
  std::vector<std::string> words;
  words.reserve(argc);
  for (std::size_t i = 0; i < argc; ++i) {
    KESTA_TRY(word, read_word(env, argv[i], prefix + where(i) + (i == 0 ? " (the name)" : "")));
    words.push_back(std::move(word));
  }
  if (type != napi_string || words[0].empty())
    return invalid(prefix + where(0) + " (the name) must be a non-empty string");
  if (auto refused = redis::refusal_of(words)) return invalid(prefix + *refused);
  return words;
}

}  // namespace kesta::binding
