#include "redis/command.hpp"

#include <array>
#include <limits>

#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0, no reflection,
// as the cluster key distribution uses.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = make_crc16_table();

std::uint16_t crc16(std::string_view bytes) noexcept {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

// The part of a key that is hashed: the text between the first '{' and the
// next '}', when that text is not empty; otherwise the whole key.
std::string_view hashed_part(std::string_view key) noexcept {
  auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  auto close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

}  // namespace

bool is_read_only_command(std::string_view name) noexcept {
  // The commands this client sends that change nothing, and PING.
  static constexpr std::string_view kReads[] = {
      "GET",   "EXISTS", "SMEMBERS",      "SMISMEMBER",       "HGET",     "HEXISTS",
      "HMGET", "ZSCORE", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "FCALL_RO", "PING",
  };
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != b[i]) return false;
    }
    return true;
  };
  for (std::string_view read : kReads) {
    if (same(name, read)) return true;
  }
  return false;
}

std::uint16_t key_slot(std::string_view key) noexcept {
  return static_cast<std::uint16_t>(crc16(hashed_part(key)) & 16383);
}

Command::Command(std::string_view name) : name_(name), read_only_(is_read_only_command(name)) {
  body_.reserve(64);
  arg(name);
}

Command& Command::arg(std::string_view bytes) {
  append_bulk(body_, bytes);
  ++argc_;
  return *this;
}

Command& Command::arg(std::int64_t value) {
  return arg(std::string_view(text::format_integer(value)));
}

Command& Command::arg_double(double value) {
  return arg(std::string_view(text::format_double(value)));
}

Command& Command::arg_unsigned(std::uint64_t value) {
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value >= kLimit) {
    if (!refusal_) refusal_ = Error{ErrorKind::Unknown, std::string(details::kUnsignedTooLarge)};
    // Keep the argument count right; the command is never sent anyway.
    return arg(std::string_view("0"));
  }
  return arg(static_cast<std::int64_t>(value));
}

Command& Command::key(std::string_view bytes) {
  arg(bytes);
  // A bulk string ends with its bytes and CRLF.
  key_at_.emplace(body_.size() - 2 - bytes.size(), bytes.size());
  return *this;
}

std::optional<std::uint16_t> Command::slot() const noexcept {
  if (!key_at_) return std::nullopt;
  return key_slot(std::string_view(body_).substr(key_at_->first, key_at_->second));
}

void Command::encode_to(std::string& out) const {
  out.reserve(out.size() + body_.size() + 16);
  append_array_header(out, argc_);
  out.append(body_);
}

}  // namespace kesta::redis
