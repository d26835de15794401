// Client error kinds, their labels, and how server error replies and
// operating-system errors become client errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kesta::redis {

enum class ErrorKind : std::uint8_t {
  Config,
  Authentication,
  Io,
  InvalidCommand,
  InvalidArgument,
  Url,
  Protocol,
  Canceled,
  Unknown,
  Timeout,
  Cluster,
  Parse,
  Sentinel,
  NotFound,
  Backpressure,
  Replica,
};

// The fixed text naming a kind in messages, such as "IO Error".
std::string_view label(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Unknown;
  std::string details;
  // "host:port" of the one node an input/output, timeout or cluster error
  // concerns; empty when none. Not part of the message.
  std::string address = {};

  // "<label>: <details>", the text JavaScript sees.
  std::string message() const;
};

// A server error reply, classified by its first word. An empty text gives
// the details "No response!".
Error server_error(std::string_view text);

// Renders an operating-system error as
//   Os { code: N, kind: K, message: "T" }
// or, for errors without an error number,
//   Custom { kind: K, error: "T" }
Error io_error(std::error_code const& ec);
Error io_error_custom(std::string_view kind, std::string_view text);

// The category name of an errno value (ConnectionRefused, TimedOut, ...).
std::string_view errno_kind_name(int code) noexcept;

// Fixed details texts used by the client.
namespace details {
inline constexpr std::string_view kRouterGone = "Failed to send command to router.";
inline constexpr std::string_view kMaxReconnects = "Max reconnection attempts reached.";
inline constexpr std::string_view kKeyRequired = "At least one key is required.";
inline constexpr std::string_view kUnsignedTooLarge = "Unsigned integer too large.";
}  // namespace details

}  // namespace kesta::redis
