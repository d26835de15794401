/*
 * Builds Redis commands as RESP bulk strings and finds the cluster slot of their keys. A Command
 * starts with its name as argument 0; later arguments are appended to body_ already encoded, while
 * the positions of keys are recorded beside it. The array header is written only in encode_to,
 * when the argument count is settled. Prefixing rewrites encoded bytes, for one Command or a whole
 * EncodedBatch, through the same copy_prefixed. Slots are hashed from the bytes as they stand, so
 * a prefix must be applied before slot() is asked or the command is encoded.
 */
#include "redis/command.hpp"

#include <array>
#include <limits>

#include "redis/command_batch.hpp"
#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0, no reflection,
// as the cluster key distribution uses.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  // Each entry is the CRC of that single byte. For byte 1, 0x0100 shifts seven times to 0x8000;
  // the eighth step finds the top bit set, and the cast drops the bit shifted out, leaving 0x1021.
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
  // Unsigned, so that bytes from 0x80 up are not sign-extended before the XOR.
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
  // Searching after the '{' ignores an earlier '}': "a}b{user1}c" hashes "user1", while "a{}b" is
  // hashed whole.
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
  // Only `a` is folded to upper case, so the entries of kReads must be upper case. Equal sizes are
  // checked first, which keeps b[i] in range.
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
  // The mask keeps the low 14 bits, the same as modulo 16384.
  return static_cast<std::uint16_t>(crc16(hashed_part(key)) & 16383);
}

// Encoding the name through arg() makes argc_ 1, so the first real argument has index 1.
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
    // The first refusal is kept; later ones do not replace it.
    if (!refusal_) refusal_ = Error{ErrorKind::Unknown, std::string(details::kUnsignedTooLarge)};
    // Keep the argument count right; the command is never sent anyway.
    return arg(std::string_view("0"));
  }
  return arg(static_cast<std::int64_t>(value));
}

// The index is taken before arg() raises argc_. After the name GET (9 bytes encoded), key "abc"
// brings body_ to 18 bytes, so key_at_ becomes offset 18 - 2 - 3 = 13, length 3.
Command& Command::key(std::string_view bytes) {
  auto const index = static_cast<std::uint32_t>(argc_);
  // The vector is used only once the inline array is full, so inline entries followed by the
  // vector give ascending indexes. prefix_keys() and keys() rely on that order.
  if (key_count_ < key_args_.size()) {
    key_args_[key_count_++] = index;
  } else {
    more_key_args_.push_back(index);
  }
  arg(bytes);
  // A bulk string ends with its bytes and CRLF.
  key_at_.emplace(body_.size() - 2 - bytes.size(), bytes.size());
  return *this;
}

namespace {

// Copies `count` bulk strings from `in` (each "$<length>\r\n<bytes>\r\n", as
// append_bulk wrote it) to `out`, with `prefix` in front of those whose
// index `is_key` names. Returns where the bytes of the last key went, and
// where the bulks ended in `in`.
struct Copied {
  std::optional<std::pair<std::size_t, std::size_t>> last_key;
  std::size_t end = 0;
};

// `is_key` is called exactly once per index, in ascending order, so it may keep a cursor of its
// own.
template <class IsKey>
Copied copy_prefixed(std::string_view in, std::size_t count, IsKey is_key, std::string_view prefix,
                     std::string& out) {
  Copied copied;
  std::string prefixed;
  std::size_t at = 0;
  for (std::size_t index = 0; index < count; ++index) {
    // Bytes are skipped by their declared length, never searched, so a key may itself contain CR
    // or LF. For "$3\r\nabc\r\n" at 0, line_end is 2, bytes_at 4 and end 9.
    std::size_t const line_end = in.find('\r', at);
    std::size_t length = 0;
    for (std::size_t i = at + 1; i < line_end; ++i)
      length = length * 10 + static_cast<std::size_t>(in[i] - '0');
    std::size_t const bytes_at = line_end + 2;
    std::size_t const end = bytes_at + length + 2;
    if (is_key(index)) {
      // The length header changes with the key, so the bulk string is encoded anew: prefix "p:"
      // turns "$3\r\nabc\r\n" into "$5\r\np:abc\r\n".
      prefixed.assign(prefix);
      prefixed.append(in.substr(bytes_at, length));
      append_bulk(out, prefixed);
      copied.last_key.emplace(out.size() - 2 - prefixed.size(), prefixed.size());
    } else {
      out.append(in.substr(at, end - at));
    }
    at = end;
  }
  copied.end = at;
  return copied;
}

// The count of a RESP array header at `at` ("*<count>\r\n"), and where it ends.
std::pair<std::size_t, std::size_t> array_header(std::string_view in, std::size_t at) {
  std::size_t const line_end = in.find('\r', at);
  std::size_t count = 0;
  for (std::size_t i = at + 1; i < line_end; ++i)
    count = count * 10 + static_cast<std::size_t>(in[i] - '0');
  return {count, line_end + 2};
}

}  // namespace

void Command::prefix_keys(std::string_view prefix) {
  if (prefix.empty() || key_count_ == 0) return;
  std::string body;
  std::size_t const keys = key_count_ + more_key_args_.size();
  // The 4 spare bytes per key leave room for a length header that gains digits.
  body.reserve(body_.size() + keys * (prefix.size() + 4));
  std::size_t next_key = 0;
  // Advances through the recorded key indexes as the copy meets them; this works because both run
  // upwards.
  auto is_key = [&](std::size_t index) {
    if (next_key == keys) return false;
    std::size_t const key =
        next_key < key_count_ ? key_args_[next_key] : more_key_args_[next_key - key_count_];
    if (key != index) return false;
    ++next_key;
    return true;
  };
  // The old key_at_ pointed into the old body, so it is replaced together with body_.
  key_at_ = copy_prefixed(body_, argc_, is_key, prefix, body).last_key;
  body_ = std::move(body);
}

// Walks the length headers and stops at the last marked key. The views point into body_, so adding
// arguments, prefixing or destroying the command invalidates them.
std::vector<std::string_view> Command::keys() const {
  std::vector<std::string_view> found;
  std::size_t const keys = key_count_ + more_key_args_.size();
  found.reserve(keys);
  std::string_view const in(body_);
  std::size_t at = 0;
  for (std::size_t index = 0; index < argc_ && found.size() < keys; ++index) {
    std::size_t const line_end = in.find('\r', at);
    std::size_t length = 0;
    for (std::size_t i = at + 1; i < line_end; ++i)
      length = length * 10 + static_cast<std::size_t>(in[i] - '0');
    std::size_t const next = found.size();
    std::size_t const key = next < key_count_ ? key_args_[next] : more_key_args_[next - key_count_];
    if (key == index) found.push_back(in.substr(line_end + 2, length));
    at = line_end + 2 + length + 2;
  }
  return found;
}

// Copies the batch command by command into a new buffer, as every prefix shifts what follows it.
// Array headers are copied unchanged because the argument count stays the same.
void EncodedBatch::prefix_keys(std::string_view prefix) {
  if (prefix.empty() || !key_arg) return;
  std::string out;
  out.reserve(wire.size() + size() * (prefix.size() + 4));
  std::size_t begin = 0;
  std::optional<std::uint16_t> first_slot;
  for (std::size_t& end : ends) {
    std::string_view const one = std::string_view(wire).substr(begin, end - begin);
    auto const [count, body_at] = array_header(one, 0);
    out.append(one.substr(0, body_at));
    std::size_t const body_start = out.size();
    Copied copied = copy_prefixed(
        one.substr(body_at), count, [&](std::size_t index) { return index == *key_arg; }, prefix,
        out);
    // copy_prefixed reports offsets in `out`, and body_start is already part of them only through
    // `out` itself.
    if (copied.last_key && !first_slot)
      first_slot = key_slot(std::string_view(out).substr(body_start + copied.last_key->first,
                                                         copied.last_key->second));
    // The old end is saved before it is overwritten, since it is where the next command begins in
    // the old `wire`.
    begin = end;
    end = out.size();
  }
  wire = std::move(out);
  // If no command had an argument at key_arg, the slot stays as it was.
  if (first_slot) slot = first_slot;
}

// Hashes the last key marked, including any prefix already applied; a command without keys has no
// slot.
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
