/*
 * Pins the kinds and texts that callers see when an operation fails. An Error holds a kind and
 * details, and message() puts the kind's label in front of the details. server_error picks the
 * kind from the start of the server's reply and keeps the reply as details, while io_error turns a
 * std::error_code into an Io error. Its details take one of two shapes, Os with a number for
 * system errors and Custom without one for the rest. None of these tests needs a server.
 */
#include "redis/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

namespace kesta::redis {
namespace {

TEST(ErrorLabel, EveryKind) {
  struct Case {
    ErrorKind kind;
    std::string_view label;
  };
  // Each element names Case, so the braced list deduces to one std::initializer_list, and the
  // views point at string literals that outlive the loop.
  for (auto [kind, text] : {
           Case{ErrorKind::Config, "Config Error"},
           Case{ErrorKind::Authentication, "Authentication Error"},
           Case{ErrorKind::Io, "IO Error"},
           Case{ErrorKind::InvalidCommand, "Invalid Command"},
           Case{ErrorKind::InvalidArgument, "Invalid Argument"},
           Case{ErrorKind::Url, "Url Error"},
           Case{ErrorKind::Protocol, "Protocol Error"},
           Case{ErrorKind::Canceled, "Canceled"},
           Case{ErrorKind::Unknown, "Unknown Error"},
           Case{ErrorKind::Timeout, "Timeout Error"},
           Case{ErrorKind::Cluster, "Cluster Error"},
           Case{ErrorKind::Parse, "Parse Error"},
           Case{ErrorKind::Sentinel, "Sentinel Error"},
           Case{ErrorKind::NotFound, "Not Found"},
           Case{ErrorKind::Backpressure, "Backpressure"},
           Case{ErrorKind::Replica, "Replica"},
       }) {
    EXPECT_EQ(label(kind), text);
  }
  // The inner parentheses are needed because braces do not stop the preprocessor from splitting
  // macro arguments at the comma.
  EXPECT_EQ((Error{ErrorKind::Parse, "Could not convert to bool."}.message()),
            "Parse Error: Could not convert to bool.");
}

// The first word must match whole and in the same case: WRONGTYPEX and wrongtype give Unknown,
// while MOVED with nothing after it is still Cluster. After "Invalid" the next word decides as
// well, so "Invalid argument(s)" gives InvalidArgument but "Invalid argument" gives Unknown.
TEST(ServerError, ClassifiedByFirstWord) {
  struct Case {
    std::string_view text;
    ErrorKind kind;
  };
  for (auto [text, kind] : {
           Case{"WRONGTYPE Operation against a key holding the wrong kind of value",
                ErrorKind::InvalidArgument},
           Case{"NOAUTH Authentication required.", ErrorKind::Authentication},
           Case{"WRONGPASS invalid username-password pair", ErrorKind::Authentication},
           Case{"MOVED 3999 127.0.0.1:6381", ErrorKind::Cluster},
           Case{"ASK 3999 127.0.0.1:6381", ErrorKind::Cluster},
           Case{"CLUSTERDOWN The cluster is down", ErrorKind::Cluster},
           Case{"Invalid command x", ErrorKind::InvalidCommand},
           Case{"Invalid Command", ErrorKind::InvalidCommand},
           Case{"Invalid Argument here", ErrorKind::InvalidArgument},
           Case{"Invalid argument(s)", ErrorKind::InvalidArgument},
           Case{"Invalid argument", ErrorKind::Unknown},
           Case{"Invalid", ErrorKind::Unknown},
           Case{"ERR unknown command 'FOO'", ErrorKind::Unknown},
           Case{"NOGROUP No such key", ErrorKind::Unknown},
           Case{"WRONGTYPEX nope", ErrorKind::Unknown},
           Case{"wrongtype lower case", ErrorKind::Unknown},
           Case{"MOVED", ErrorKind::Cluster},
       }) {
    auto error = server_error(text);
    EXPECT_EQ(error.kind, kind) << text;
    // The classifying word stays in the details, so the text reaches the caller unshortened.
    EXPECT_EQ(error.details, text);
  }
  EXPECT_EQ(server_error("WRONGTYPE Operation").message(), "Invalid Argument: WRONGTYPE Operation");
  // An empty reply has no first word; it becomes Unknown with a fixed text in place of empty
  // details.
  EXPECT_EQ(server_error("").message(), "Unknown Error: No response!");
}

TEST(IoError, SystemErrorsRenderTheirNumberKindAndText) {
  // The numbers expected in this test (111, 104, 110) are Linux errno values.
  auto refused = io_error(std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(refused.kind, ErrorKind::Io);
  EXPECT_EQ(refused.message(),
            "IO Error: Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }");

  // asio reports socket errors in its own category with the same numbers.
  EXPECT_EQ(io_error(asio::error::connection_reset).details,
            "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }");
  // This code is in the generic category rather than the system one, and must still take the Os
  // shape.
  EXPECT_EQ(io_error(std::make_error_code(std::errc::timed_out)).details,
            "Os { code: 110, kind: TimedOut, message: \"Connection timed out\" }");
}

// Several numbers may share a name, as EACCES and EPERM do. A number without a name of its own
// gives Uncategorized, whether it is a real errno (EDOM) or not (0x7fff).
TEST(IoError, KindNames) {
  struct Case {
    int code;
    std::string_view name;
  };
  for (auto [code, name] : {
           Case{ECONNREFUSED, "ConnectionRefused"},
           Case{ECONNRESET, "ConnectionReset"},
           Case{EHOSTUNREACH, "HostUnreachable"},
           Case{ENETUNREACH, "NetworkUnreachable"},
           Case{ETIMEDOUT, "TimedOut"},
           Case{ECONNABORTED, "ConnectionAborted"},
           Case{ENOTCONN, "NotConnected"},
           Case{EADDRINUSE, "AddrInUse"},
           Case{EADDRNOTAVAIL, "AddrNotAvailable"},
           Case{EPIPE, "BrokenPipe"},
           Case{EAGAIN, "WouldBlock"},
           Case{EWOULDBLOCK, "WouldBlock"},
           Case{EACCES, "PermissionDenied"},
           Case{EPERM, "PermissionDenied"},
           Case{ENOENT, "NotFound"},
           Case{EINTR, "Interrupted"},
           Case{EINVAL, "InvalidInput"},
           Case{EEXIST, "AlreadyExists"},
           Case{ENOMEM, "OutOfMemory"},
           Case{ENETDOWN, "NetworkDown"},
           Case{EHOSTDOWN, "HostUnreachable"},
           Case{EDOM, "Uncategorized"},
           Case{0x7fff, "Uncategorized"},
       }) {
    EXPECT_EQ(errno_kind_name(code), name) << code;
  }
}

TEST(IoError, ErrorsWithoutANumberAreCustom) {
  // End of file is a condition of asio's own, not an errno, so no number is shown.
  EXPECT_EQ(io_error(asio::error::eof).details,
            "Custom { kind: UnexpectedEof, error: \"connection closed by server\" }");
  auto resolver = io_error(asio::error::host_not_found);
  EXPECT_EQ(resolver.kind, ErrorKind::Io);
  // Only the start is compared, which leaves the wording of the resolver's message open.
  EXPECT_TRUE(resolver.details.starts_with("Custom { kind: Uncategorized, error: \""))
      << resolver.details;
  // Quotes and backslashes in the text each gain a backslash, so the closing quote of the error
  // field stays unambiguous.
  EXPECT_EQ(io_error_custom("Other", "say \"hi\" \\ bye").details,
            "Custom { kind: Other, error: \"say \\\"hi\\\" \\\\ bye\" }");
}

}  // namespace
}  // namespace kesta::redis
