/*
 * Encodes subscription commands and turns each frame from the server into one SessionEvent.
 * on_frame() sorts frames by their first word: messages become events at once, while
 * confirmations, pongs and plain replies are checked against the front of waiting_. That queue is
 * the only state, so sent() has to be called in the order the commands are written, and frames
 * have to be passed in the order they arrive. A command leaves the queue when its last name is
 * confirmed, when it is refused, or when its ping is answered.
 */
#include "redis/pubsub/session.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "redis/command.hpp"
#include "redis/text/number.hpp"

namespace kesta::redis {

namespace {

struct Word {
  std::string_view text;
  SubscribeOp op;
  TopicKind kind;
};

// Compared exactly, in the lower case the server uses. The message words are not listed, since
// on_frame() handles them before it looks here.
constexpr std::array<Word, 6> kConfirmations{{
    {"subscribe", SubscribeOp::Subscribe, TopicKind::Channel},
    {"psubscribe", SubscribeOp::Subscribe, TopicKind::Pattern},
    {"ssubscribe", SubscribeOp::Subscribe, TopicKind::Shard},
    {"unsubscribe", SubscribeOp::Unsubscribe, TopicKind::Channel},
    {"punsubscribe", SubscribeOp::Unsubscribe, TopicKind::Pattern},
    {"sunsubscribe", SubscribeOp::Unsubscribe, TopicKind::Shard},
}};

std::optional<Word> confirmation_word(std::string_view text) {
  for (Word const& word : kConfirmations) {
    if (word.text == text) return word;
  }
  return std::nullopt;
}

SessionEvent of(SessionEvent::Kind what) {
  SessionEvent event;
  event.what = what;
  return event;
}

SessionEvent fault(std::string text) {
  SessionEvent event;
  event.what = SessionEvent::Kind::Fault;
  event.text = std::move(text);
  return event;
}

// A payload as the listener gets it: strings as they are, a number or a
// boolean sent by the server as its text ("42", "1.5", "true"). Null and
// aggregates carry no message text: nothing to deliver.
std::optional<std::string> payload_text(Value& payload) {
  switch (payload.type) {
    case Type::SimpleString:
    case Type::BulkString:
    case Type::Verbatim:
    case Type::BigNumber:
      return std::move(payload.bytes);
    case Type::Integer:
      return text::format_integer(payload.integer);
    case Type::Double:
      return text::format_double(payload.number);
    case Type::Boolean:
      return std::string(payload.boolean ? "true" : "false");
    default:
      return std::nullopt;
  }
}

SessionEvent message(TopicKind kind, Value& channel, Value& payload) {
  std::optional<std::string> text = payload_text(payload);
  if (!text) return of(SessionEvent::Kind::Ignored);
  SessionEvent event;
  event.what = SessionEvent::Kind::Message;
  event.kind = kind;
  event.channel = std::move(channel.bytes);
  event.payload = std::move(*text);
  return event;
}

}  // namespace

std::string encode_sent(SentCommand const& command) {
  // Ping has to return before the table is used: it is not Unsubscribe, so it would pick column 0
  // and go out as a subscribe command.
  if (command.op == SubscribeOp::Ping) return Command("PING").encode();
  static constexpr std::array<std::array<std::string_view, 2>, kTopicKinds> kNames{{
      {"SUBSCRIBE", "UNSUBSCRIBE"},
      {"PSUBSCRIBE", "PUNSUBSCRIBE"},
      {"SSUBSCRIBE", "SUNSUBSCRIBE"},
  }};
  // The enum value of `kind` is the row, so the rows must keep the order of TopicKind. Pattern
  // with Unsubscribe gives PUNSUBSCRIBE.
  Command out(kNames[static_cast<std::size_t>(command.kind)]
                    [command.op == SubscribeOp::Unsubscribe ? 1 : 0]);
  for (std::string const& name : command.names) {
    // A shard channel hashes to a cluster slot as a key does, so it is added as one.
    if (command.kind == TopicKind::Shard)
      out.key(name);
    else
      out.arg(name);
  }
  return out.encode();
}

SessionEvent Session::on_frame(Value frame) {
  bool const shaped = frame.type == Type::Push || frame.type == Type::Array;
  if (!shaped || frame.elements.empty() || !frame.elements[0].is_string())
    return on_plain(std::move(frame));
  std::vector<Value>& parts = frame.elements;
  // A view into parts[0], which stays valid because the branches below move strings out of the
  // other elements only.
  std::string_view const word = parts[0].bytes;
  if (word == "message" && parts.size() == 3)
    return message(TopicKind::Channel, parts[1], parts[2]);
  if (word == "smessage" && parts.size() == 3) return message(TopicKind::Shard, parts[1], parts[2]);
  // The pattern comes before the channel: in [pmessage, news.*, news.art, hi] the channel is
  // parts[2] and the payload parts[3].
  if (word == "pmessage" && parts.size() == 4) {
    SessionEvent event = message(TopicKind::Pattern, parts[2], parts[3]);
    event.pattern = std::move(parts[1].bytes);
    return event;
  }
  if (word == "pong" && !waiting_.empty() && waiting_.front().command.op == SubscribeOp::Ping) {
    waiting_.pop_front();
    return of(SessionEvent::Kind::Pong);
  }
  if (auto known = confirmation_word(word); known && parts.size() >= 2)
    return on_confirmation(known->op, known->kind, std::move(parts[1].bytes));
  // Under RESP3 every other push is for someone else; under RESP2 an array
  // no command waits for means the stream is not what we think it is.
  if (frame.type == Type::Push) return of(SessionEvent::Kind::Ignored);
  return on_plain(std::move(frame));
}

// For a command with names a and b, the frame for a raises `confirmed` to 1 and yields Ignored;
// the frame for b raises it to 2 and finishes the command. A name out of turn does not match, and
// the size check keeps the index in range.
SessionEvent Session::on_confirmation(SubscribeOp op, TopicKind kind, std::string name) {
  if (!waiting_.empty()) {
    Waiting& front = waiting_.front();
    SentCommand const& command = front.command;
    if (command.op == op && command.kind == kind && front.confirmed < command.names.size() &&
        command.names[front.confirmed] == name) {
      if (++front.confirmed < command.names.size()) return of(SessionEvent::Kind::Ignored);
      return finish_front();
    }
  }
  if (op == SubscribeOp::Unsubscribe) {
    SessionEvent event;
    event.what = SessionEvent::Kind::ServerUnsubscribed;
    event.kind = kind;
    event.channel = std::move(name);
    return event;
  }
  return fault("A subscription confirmation that answers nothing asked for.");
}

SessionEvent Session::finish_front() {
  SessionEvent event;
  event.what = SessionEvent::Kind::Confirmed;
  event.ticket = waiting_.front().command.ticket;
  event.kind = waiting_.front().command.kind;
  event.names = std::move(waiting_.front().command.names);
  waiting_.pop_front();
  return event;
}

// A frame that is not a subscription push: an error refusing the oldest
// command, or the RESP3 answer to PING.
SessionEvent Session::on_plain(Value frame) {
  if (waiting_.empty()) return fault("Unexpected reply from the server.");
  // A reference into the front entry: what the event needs must be copied before pop_front()
  // destroys it.
  SentCommand const& command = waiting_.front().command;
  // An error ends the whole command, even when some of its names were confirmed before.
  if (frame.is_error()) {
    SessionEvent event;
    event.what = SessionEvent::Kind::Refused;
    event.ticket = command.ticket;
    event.text = std::move(frame.bytes);
    waiting_.pop_front();
    return event;
  }
  if (command.op == SubscribeOp::Ping && frame.is_string()) {
    waiting_.pop_front();
    return of(SessionEvent::Kind::Pong);
  }
  return fault("Unexpected reply from the server.");
}

// Oldest first, and partly confirmed commands come back with all their names, since the count of
// confirmed ones is dropped.
std::vector<SentCommand> Session::take_waiting() {
  std::vector<SentCommand> all;
  for (Waiting& waiting : waiting_) all.push_back(std::move(waiting.command));
  waiting_.clear();
  return all;
}

}  // namespace kesta::redis
