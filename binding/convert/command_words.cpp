/*
 * Turns JavaScript values into the words of a generic command. A shared helper reports three
 * outcomes: a word, no word because the type is unsupported, or a Node-API failure. Both public
 * readers build their refusals on that, the single reader for one value and the command reader for
 * a whole argument run. The command reader converts each argument in order, then checks the name,
 * and last asks whether the finished command is refused.
 */
#include "binding/convert/command_words.hpp"

#include <optional>

#include "binding/convert/arguments.hpp"
#include "redis/commands/refused_commands.hpp"
#include "redis/text/number.hpp"

namespace kesta::binding {

namespace {

ModuleError invalid(std::string message) {
  return ModuleError(napi_invalid_arg, std::move(message));
}

// The word, or none for a value of another type (`type` then says which).
Expected<std::optional<std::string>> word_of(napi_env env, napi_value value,
                                             napi_valuetype& type) {
  // The type is stored before anything else, so the caller can still name it when no word comes
  // back.
  KESTA_NAPI(napi_typeof(env, value, &type), "Failed to read argument type");
  switch (type) {
    case napi_string: {
      KESTA_TRY(text, read_text(env, value));
      return std::optional<std::string>(std::move(text));
    }
    case napi_number: {
      double number = 0;
      KESTA_NAPI(napi_get_value_double(env, value, &number), "Failed to read number");
      return std::optional<std::string>(redis::text::format_double(number));
    }
    // A bigint goes through its JavaScript string form, so 10n becomes "10" and large values keep
    // every digit instead of passing through a double.
    case napi_bigint: {
      napi_value text = nullptr;
      KESTA_NAPI(napi_coerce_to_string(env, value, &text), "Failed to read bigint");
      KESTA_TRY(digits, read_text(env, text));
      return std::optional<std::string>(std::move(digits));
    }
    default: break;
  }
  auto bytes = uint8_array_bytes(env, value);
  // Finding no bytes is an ordinary answer here, so a pending exception is cleared and the caller
  // can report its own refusal.
  if (!bytes) clear_pending_exception(env);
  return bytes;
}

ModuleError not_a_word(std::string_view where, napi_valuetype type) {
  return invalid(std::string(where) +
                 " must be a string, number, bigint, Uint8Array or Buffer; got " +
                 type_name(type));
}

}  // namespace

Expected<std::string> read_word(napi_env env, napi_value value, std::string_view where) {
  napi_valuetype type = napi_undefined;
  KESTA_TRY(word, word_of(env, value, type));
  if (!word) return not_a_word(where, type);
  return std::move(*word);
}

Expected<std::vector<std::string>> read_command_words(napi_env env, napi_value const* argv,
                                                     std::size_t argc, std::string_view context,
                                                     PositionName const& where) {
  std::string const prefix = std::string(context) + ": ";
  // Checked first, because words[0] below needs at least one argument.
  if (argc == 0) return invalid(prefix + "the command's name is missing");
  napi_valuetype name_type = napi_undefined;
  std::vector<std::string> words;
  words.reserve(argc);
  for (std::size_t i = 0; i < argc; ++i) {
    napi_valuetype type = napi_undefined;
    KESTA_TRY(word, word_of(env, argv[i], type));
    // The position is named only when it is needed: most calls are fine.
    if (!word) return not_a_word(prefix + where(i) + (i == 0 ? " (the name)" : ""), type);
    // Conversion loses the type: a name given as the number 5 is already the word "5", so its
    // original type is kept for the check after the loop.
    if (i == 0) name_type = type;
    words.push_back(std::move(*word));
  }
  // This runs after the loop, so an unsupported later argument is reported before a wrong name:
  // for (5, {}) the message is about the object.
  if (name_type != napi_string || words[0].empty())
    return invalid(prefix + where(0) + " (the name) must be a non-empty string");
  if (auto refused = redis::refusal_of(words)) return invalid(prefix + *refused);
  return words;
}

}  // namespace kesta::binding
