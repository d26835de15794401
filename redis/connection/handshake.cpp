#include "redis/connection/handshake.hpp"

#include "redis/resp/parser.hpp"

namespace kesta::redis {

std::vector<Command> handshake_commands(Config const& config) {
  std::vector<Command> commands;
  bool const has_password = config.password.has_value();
  if (config.protocol == Protocol::Resp3) {
    Command hello("HELLO");
    hello.arg("3");
    if (has_password) {
      hello.arg("AUTH").arg(config.username ? *config.username : "default").arg(*config.password);
    }
    if (config.name) hello.arg("SETNAME").arg(*config.name);
    commands.push_back(std::move(hello));
  } else if (has_password) {
    Command auth("AUTH");
    if (config.username) auth.arg(*config.username);
    auth.arg(*config.password);
    commands.push_back(std::move(auth));
  }
  if (config.name && config.protocol != Protocol::Resp3)
    commands.push_back(std::move(Command("CLIENT").arg("SETNAME").arg(*config.name)));
  if (config.database) {
    Command select("SELECT");
    select.arg(static_cast<std::int64_t>(*config.database));
    commands.push_back(std::move(select));
  }
  return commands;
}

namespace {

// The password in an encoded handshake: the argument after HELLO's AUTH
// user, or AUTH's last argument.
std::string password_in(std::string_view handshake) {
  Parser parser;
  while (!handshake.empty()) {
    Value command;
    Parser::Step const step = parser.feed(handshake, command);
    if (step.status != Parser::Status::Frame) break;
    handshake.remove_prefix(step.consumed);
    auto const& args = command.elements;
    if (args.empty()) continue;
    std::string name = args[0].bytes;
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (name == "AUTH" && args.size() >= 2) return args.back().bytes;
    if (name == "HELLO") {
      for (std::size_t i = 1; i + 2 < args.size(); ++i) {
        if (args[i].bytes == "AUTH" || args[i].bytes == "auth") return args[i + 2].bytes;
      }
    }
  }
  return {};
}

}  // namespace

std::string redact_handshake_error(std::string_view handshake, std::string text) {
  std::string const password = password_in(handshake);
  if (password.empty()) return text;
  // The server's echo of the arguments may hold a cut-off password that no
  // search for the whole one finds: drop the echo.
  constexpr std::string_view kEcho = "with args beginning with:";
  if (auto at = text.find(kEcho); at != std::string::npos) {
    text.resize(at + kEcho.size());
    text += " (redacted)";
  }
  // A quoted password goes whatever its length; a bare one only when it is
  // too long to be an ordinary word of the message ("any" in "without any
  // password configured").
  constexpr std::string_view kRedacted = "(redacted)";
  constexpr std::size_t kLongEnough = 6;
  auto quote = [](char c) { return c == '\'' || c == '"' || c == '`'; };
  for (auto at = text.find(password); at != std::string::npos;) {
    std::size_t const end = at + password.size();
    bool const quoted =
        at > 0 && end < text.size() && quote(text[at - 1]) && text[end] == text[at - 1];
    if (quoted || password.size() >= kLongEnough || text.size() == password.size()) {
      text.replace(at, password.size(), kRedacted);
      at = text.find(password, at + kRedacted.size());
    } else {
      at = text.find(password, end);
    }
  }
  return text;
}

}  // namespace kesta::redis
