#include "redis/wire/handshake.hpp"

#include <optional>

#include "redis/resp/encoder.hpp"
#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

// The words of every handshake command, name first; `login` is the index of
// the command that carries the password, if one does, and `password` the
// password's place among that command's words.
struct Words {
  std::vector<std::vector<std::string>> commands;
  std::optional<std::size_t> login;
  std::size_t password = 0;
};

Words handshake_words(Config const& config, bool tracking) {
  Words words;
  bool const has_password = config.password.has_value();
  if (config.protocol == Protocol::Resp3) {
    std::vector<std::string> hello{"HELLO", "3"};
    if (has_password) {
      hello.insert(hello.end(),
                   {"AUTH", config.username ? *config.username : "default", *config.password});
      words.login = words.commands.size();
      words.password = hello.size() - 1;  // a SETNAME may follow
    }
    if (config.name) hello.insert(hello.end(), {"SETNAME", *config.name});
    words.commands.push_back(std::move(hello));
  } else if (has_password) {
    std::vector<std::string> auth{"AUTH"};
    if (config.username) auth.push_back(*config.username);
    auth.push_back(*config.password);
    words.login = words.commands.size();
    words.password = auth.size() - 1;
    words.commands.push_back(std::move(auth));
  }
  if (config.name && config.protocol != Protocol::Resp3)
    words.commands.push_back({"CLIENT", "SETNAME", *config.name});
  if (config.database) {
    words.commands.push_back(
        {"SELECT", text::format_integer(static_cast<std::int64_t>(*config.database))});
  }
  // Invalidations come as pushes on this connection: RESP3 only.
  if (tracking && config.cache && config.protocol == Protocol::Resp3)
    words.commands.push_back({"CLIENT", "TRACKING", "ON"});
  return words;
}

}  // namespace

std::vector<Command> handshake_commands(Config const& config, bool tracking) {
  std::vector<Command> commands;
  for (auto const& words : handshake_words(config, tracking).commands) {
    Command command(words.front());
    for (std::size_t i = 1; i < words.size(); ++i) command.arg(words[i]);
    commands.push_back(std::move(command));
  }
  return commands;
}

Handshake encode_handshake(Config const& config, bool tracking) {
  Words const words = handshake_words(config, tracking);
  Handshake handshake;
  for (std::size_t c = 0; c < words.commands.size(); ++c) {
    auto const& command = words.commands[c];
    append_array_header(handshake.bytes, command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
      append_bulk(handshake.bytes, command[i]);
      if (c == words.login && i > 0) {
        // The argument's bytes sit just before the bulk string's CRLF.
        std::size_t const end = handshake.bytes.size() - 2;
        handshake.login.push_back({end - command[i].size(), command[i].size()});
      }
    }
    ++handshake.count;
  }
  // The login arguments leave out the command's name.
  if (!handshake.login.empty()) handshake.password = words.password - 1;
  return handshake;
}

namespace {

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// A server may turn line breaks of an argument into spaces when it quotes it.
bool same_char(char sent, char shown) {
  return sent == shown || ((sent == '\r' || sent == '\n') && shown == ' ');
}

// How many leading bytes of `sent` the text shows from `at`.
std::size_t shown_prefix(std::string_view text, std::size_t at, std::string_view sent) {
  std::size_t n = 0;
  while (n < sent.size() && at + n < text.size() && same_char(sent[n], text[at + n])) ++n;
  return n;
}

// The span of the password inside an echo of the login arguments that
// starts with the quote at `at`, or nothing when the text there is not one.
std::optional<Handshake::Span> echoed_password(Handshake const& handshake, std::string_view text,
                                               std::size_t at) {
  char const quote = text[at];
  for (std::size_t i = 0;; ++i) {
    if (at >= text.size() || text[at] != quote) return std::nullopt;
    ++at;
    std::string_view const sent = handshake.login_arg(i);
    std::size_t const shown = shown_prefix(text, at, sent);
    // Closed by its quote, or by the end of a text cut short.
    bool const closed = at + shown == text.size() || text[at + shown] == quote;
    bool const whole = shown == sent.size() && closed;
    // The echo may be cut inside its last argument.
    bool const cut = shown < sent.size() && closed;
    if (i == handshake.password) {
      // Only an echo that already showed the arguments before it counts as
      // a cut one: a lone quoted word is not taken for a password's start.
      if (whole || (cut && i > 0)) return Handshake::Span{at, shown};
      return std::nullopt;
    }
    if (!whole) return std::nullopt;
    at += shown + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
  }
}

}  // namespace

std::string redact_handshake_error(Handshake const& handshake, std::string text) {
  if (handshake.login.empty() || handshake.login_arg(handshake.password).empty()) return text;
  constexpr std::string_view kRedacted = "(redacted)";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_quote(text[at])) continue;
    auto const password = echoed_password(handshake, text, at);
    if (!password) continue;
    out.append(text, copied, password->offset - copied).append(kRedacted);
    copied = password->offset + password->length;
    at = copied;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

}  // namespace kesta::redis
