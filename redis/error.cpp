/*
 * Two kinds of failure become an Error here: a server's reply text is sorted into a kind by its
 * leading words, and an error code is rendered as descriptive text under ErrorKind::Io. The
 * details are stored without a label; message() puts the label in front when the text is asked
 * for. Error codes split again by category, since only some categories hold errno values that can
 * be named. The functions share no state, so they can be called in any order.
 */
#include "redis/error.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace kesta::redis {

std::string_view label(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Config:
      return "Config Error";
    case ErrorKind::Authentication:
      return "Authentication Error";
    case ErrorKind::Io:
      return "IO Error";
    case ErrorKind::InvalidCommand:
      return "Invalid Command";
    case ErrorKind::InvalidArgument:
      return "Invalid Argument";
    case ErrorKind::Url:
      return "Url Error";
    case ErrorKind::Protocol:
      return "Protocol Error";
    case ErrorKind::Canceled:
      return "Canceled";
    case ErrorKind::Unknown:
      return "Unknown Error";
    case ErrorKind::Timeout:
      return "Timeout Error";
    case ErrorKind::Cluster:
      return "Cluster Error";
    case ErrorKind::Parse:
      return "Parse Error";
    case ErrorKind::Sentinel:
      return "Sentinel Error";
    case ErrorKind::NotFound:
      return "Not Found";
    case ErrorKind::Backpressure:
      return "Backpressure";
    case ErrorKind::Replica:
      return "Replica";
  }
  // The switch has no default and covers every enumerator, so this line is reached only by a value
  // cast from outside the enum.
  return "Unknown Error";
}

std::string Error::message() const {
  auto name = label(kind);
  std::string text;
  // The 2 is the ": " separator, so the appends fit without growing the string. Kind Io with
  // details "x" needs 8 + 2 + 1 = 11 characters for "IO Error: x".
  text.reserve(name.size() + 2 + details.size());
  text.append(name).append(": ").append(details);
  return text;
}

namespace {

// The next space-separated word of `text` from `from`, and where it ends.
std::string_view word_at(std::string_view text, std::size_t from, std::size_t* end) {
  // `from` may lie past the end: after the lone word "Invalid" (end 7) classify() asks from 8.
  // Without this check substr would throw for such a position.
  if (from >= text.size()) {
    *end = text.size();
    return {};
  }
  auto space = text.find(' ', from);
  if (space == std::string_view::npos) space = text.size();
  *end = space;
  return text.substr(from, space - from);
}

ErrorKind classify(std::string_view text) {
  std::size_t end = 0;
  auto first = word_at(text, 0, &end);
  // Words are compared whole and case-sensitively. "WRONGTYPE Operation" matches because the word
  // stops at the space.
  if (first == "WRONGTYPE") return ErrorKind::InvalidArgument;
  if (first == "NOAUTH" || first == "WRONGPASS") return ErrorKind::Authentication;
  if (first == "MOVED" || first == "ASK" || first == "CLUSTERDOWN") return ErrorKind::Cluster;
  if (first == "Invalid") {
    // `end` is the index of the space, so the second word starts one later. "Invalid command"
    // gives end 7, then "command" from 8.
    auto second = word_at(text, end + 1, &end);
    if (second == "command" || second == "Command") return ErrorKind::InvalidCommand;
    if (second == "Argument" || second == "argument(s)") return ErrorKind::InvalidArgument;
  }
  // An unrecognised first word is no failure: the kind is Unknown and the caller keeps the full
  // text.
  return ErrorKind::Unknown;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Quotes and backslashes get a backslash so that the closing quote of the rendered text stays
    // unambiguous: a"b becomes a\"b.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

bool carries_errno(std::error_category const& category) {
  // Categories compare by object identity, not by name, so asio's system category is listed beside
  // the standard ones.
  return category == std::system_category() || category == std::generic_category() ||
         category == asio::system_category();
}

}  // namespace

Error server_error(std::string_view text) {
  // Checked first, because classify() would give an empty text the kind Unknown with empty
  // details, leaving a message that ends after the colon.
  if (text.empty()) return Error{ErrorKind::Unknown, "No response!"};
  return Error{classify(text), std::string(text)};
}

std::string_view errno_kind_name(int code) noexcept {
  // EAGAIN and EWOULDBLOCK may share a value, so they stay out of the switch.
  if (code == EAGAIN || code == EWOULDBLOCK) return "WouldBlock";
  // Several codes share one name, such as EACCES and EPERM, so a name can't be turned back into
  // its code; io_error() prints the number beside it.
  switch (code) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EHOSTDOWN:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EEXIST:
      return "AlreadyExists";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    case EBUSY:
      return "ResourceBusy";
    case ENOSYS:
      return "Unsupported";
    case ENOSPC:
      return "StorageFull";
    case E2BIG:
      return "ArgumentListTooLong";
    case EDEADLK:
      return "Deadlock";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

Error io_error(std::error_code const& ec) {
  // asio's end-of-file code belongs to a category without errno values, so it is caught before the
  // category test would make it "Uncategorized".
  if (ec == asio::error::eof) {
    return io_error_custom("UnexpectedEof", "connection closed by server");
  }
  // Resolver failures, for one, have numbers of their own. Looked up as errno values they would
  // get the name of an unrelated error, so only their message is kept.
  if (!carries_errno(ec.category())) {
    return io_error_custom("Uncategorized", ec.message());
  }
  // On Linux, code 111 gives Os { code: 111, kind: ConnectionRefused, message: "Connection
  // refused" }.
  int code = ec.value();
  std::string text = "Os { code: ";
  text.append(std::to_string(code));
  text.append(", kind: ").append(errno_kind_name(code));
  text.append(", message: \"");
  // The system category's message is the C library's strerror text.
  append_escaped(text, std::system_category().message(code));
  text.append("\" }");
  return Error{ErrorKind::Io, std::move(text)};
}

// Only `text` is escaped; `kind` is appended bare, so callers pass a plain word.
Error io_error_custom(std::string_view kind, std::string_view text) {
  std::string details = "Custom { kind: ";
  details.append(kind).append(", error: \"");
  append_escaped(details, text);
  details.append("\" }");
  return Error{ErrorKind::Io, std::move(details)};
}

}  // namespace kesta::redis
