// A command ready for the wire, with what cluster routing needs to know.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/error.hpp"
#include "redis/resp/encoder.hpp"
#include "redis/resp/reply_shape.hpp"

namespace kesta::redis {

// Hash slot of a key (CRC16 of the key, or of its {hash tag}), 0..16383.
std::uint16_t key_slot(std::string_view key) noexcept;

class Command {
 public:
  // `name` may hold only the command word; sub-commands are plain args.
  explicit Command(std::string_view name);

  Command& arg(std::string_view bytes);
  Command& arg(std::int64_t value);
  Command& arg(int value) { return arg(static_cast<std::int64_t>(value)); }
  Command& arg_double(double value);
  // Values of 2^63 - 1 and more are refused before sending.
  Command& arg_unsigned(std::uint64_t value);
  // An argument that is a key: routing uses the last key marked.
  Command& key(std::string_view bytes);
  // Puts `prefix` in front of every key marked (a client's key prefix).
  void prefix_keys(std::string_view prefix);
  // The keys marked, in order, as the command holds them now.
  std::vector<std::string_view> keys() const;

  std::size_t argc() const noexcept { return argc_; }
  std::string_view name() const noexcept { return name_; }
  // Worked out when asked: only a cluster needs it.
  std::optional<std::uint16_t> slot() const noexcept;
  // Set when encoding refused an argument; the command must not be sent.
  std::optional<Error> const& refusal() const noexcept { return refusal_; }
  // A command after which the connection serves nothing else until it
  // answers (XREADGROUP ... BLOCK).
  bool blocking() const noexcept { return blocking_; }
  // Changes nothing on the server, so sending it again after a lost reply
  // is safe. Known from the command name.
  bool read_only() const noexcept { return read_only_; }
  // How long the server may hold it; 0: as long as it likes.
  std::chrono::milliseconds block_time() const noexcept { return block_time_; }
  // Runs on a connection of the blocking role, never on the connection the
  // client's other calls share (BLPOP, XREAD ... BLOCK, WAIT).
  bool isolated() const noexcept { return isolated_; }
  Command& mark_isolated() {
    isolated_ = true;
    return *this;
  }
  Command& mark_blocking(std::chrono::milliseconds block_time = {}) {
    blocking_ = true;
    block_time_ = block_time;
    return *this;
  }

  // What the caller reads of the reply; the parser skips the rest.
  ReplyShape reply_shape() const noexcept { return reply_shape_; }
  Command& expect_reply(ReplyShape shape) {
    reply_shape_ = shape;
    return *this;
  }

  // Appends the whole RESP array to `out`.
  void encode_to(std::string& out) const;
  std::string encode() const {
    std::string out;
    encode_to(out);
    return out;
  }

 private:
  std::string name_;
  std::string body_;  // bulk strings of every argument, name included
  std::size_t argc_ = 0;
  // Where the last key marked lies in body_.
  std::optional<std::pair<std::size_t, std::size_t>> key_at_;
  // Which arguments are keys, in order (the name is 0): the first few
  // inline, the rest (DEL of many keys) beside.
  std::array<std::uint32_t, 3> key_args_{};
  std::uint8_t key_count_ = 0;
  std::vector<std::uint32_t> more_key_args_;
  std::optional<Error> refusal_;
  bool blocking_ = false;
  std::chrono::milliseconds block_time_{0};
  bool read_only_ = false;
  bool isolated_ = false;
  ReplyShape reply_shape_ = ReplyShape::Any;
};

// GET, HGET, ZSCORE, FCALL_RO and the other commands that only read.
bool is_read_only_command(std::string_view name) noexcept;

}  // namespace kesta::redis
