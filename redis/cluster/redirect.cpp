/*
 * Recognizes cluster error replies by their first word. parse_redirect() takes a MOVED or ASK text
 * apart from left to right and gives nullopt at the first part that does not fit, so a returned
 * Redirect has its slot and port range-checked. is_transient_cluster_error() looks at the first
 * word alone and ignores the rest.
 */
#include "redis/cluster/redirect.hpp"

#include <charconv>

namespace kesta::redis {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be the number: "12a" stops early and an overflow sets ec, and both fail.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The space or end required after the word keeps "ASKING" from passing as "ASK".
bool starts_with_word(std::string_view text, std::string_view word) {
  return text.substr(0, word.size()) == word &&
         (text.size() == word.size() || text[word.size()] == ' ');
}

}  // namespace

std::optional<Redirect> parse_redirect(std::string_view text) {
  Redirect redirect;
  std::string_view word;
  if (starts_with_word(text, "MOVED")) {
    redirect.kind = Redirect::Kind::Moved;
    word = "MOVED";
  } else if (starts_with_word(text, "ASK")) {
    redirect.kind = Redirect::Kind::Ask;
    word = "ASK";
  } else {
    return std::nullopt;
  }
  if (text.size() <= word.size()) return std::nullopt;  // the bare word
  text.remove_prefix(word.size() + 1);
  std::size_t const space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  if (!parse_number(text.substr(0, space), slot) || slot >= 16384) return std::nullopt;
  // For "MOVED 3999 node-a:6381" this is "node-a:6381", split into host and port; ":6381" leaves
  // the host empty.
  std::string_view endpoint = text.substr(space + 1);
  // The port follows the last colon, so IPv6 hosts keep theirs.
  std::size_t const colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  if (!parse_number(endpoint.substr(colon + 1), port) || port == 0 || port > 65535)
    return std::nullopt;
  redirect.slot = static_cast<std::uint16_t>(slot);
  redirect.host = std::string(endpoint.substr(0, colon));
  redirect.port = static_cast<std::uint16_t>(port);
  return redirect;
}

bool is_transient_cluster_error(std::string_view text) noexcept {
  return starts_with_word(text, "TRYAGAIN") || starts_with_word(text, "CLUSTERDOWN") ||
         starts_with_word(text, "LOADING");
}

}  // namespace kesta::redis
