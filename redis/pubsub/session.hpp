// The wire side of one subscriber connection, without I/O: what was asked
// of the server, in order, and what each frame it sends means. A
// confirmation answers the oldest command still waiting for its names; an
// unsubscription that answers nothing we asked for is the server's own
// (a shard channel's slot moved away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "redis/pubsub/topic.hpp"
#include "redis/resp/value.hpp"

namespace kesta::redis {

enum class SubscribeOp : std::uint8_t { Subscribe, Unsubscribe, Ping };

// One command as sent: `ticket` names what it was sent for.
struct SentCommand {
  SubscribeOp op = SubscribeOp::Subscribe;
  TopicKind kind = TopicKind::Channel;
  std::vector<std::string> names;
  std::uint64_t ticket = 0;
};

// The command's bytes: SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE, their UN- forms,
// or PING.
std::string encode_sent(SentCommand const& command);

struct SessionEvent {
  enum class Kind : std::uint8_t {
    Ignored,             // a push for something else (tracking, ...)
    Message,             // kind, channel, payload, pattern (Pattern only)
    Confirmed,           // the command `ticket` is confirmed, name by name
    Refused,             // the command `ticket` was refused with `text`
    ServerUnsubscribed,  // kind, channel: dropped by the server on its own
    Pong,
    Fault,  // a frame that fits nothing: the connection must be dropped
  };
  Kind what = Kind::Ignored;
  TopicKind kind = TopicKind::Channel;
  std::string channel;
  std::string pattern;
  std::string payload;
  std::uint64_t ticket = 0;
  std::vector<std::string> names;  // of a confirmed command
  std::string text;
};

class Session {
 public:
  void sent(SentCommand command) { waiting_.push_back({std::move(command), 0}); }
  SessionEvent on_frame(Value frame);
  // The connection is gone: every command it carried is forgotten.
  std::vector<SentCommand> take_waiting();
  bool idle() const noexcept { return waiting_.empty(); }

 private:
  struct Waiting {
    SentCommand command;
    std::size_t confirmed = 0;
  };
  SessionEvent on_confirmation(SubscribeOp op, TopicKind kind, std::string name);
  SessionEvent on_plain(Value frame);
  SessionEvent finish_front();

  std::deque<Waiting> waiting_;
};

}  // namespace kesta::redis
