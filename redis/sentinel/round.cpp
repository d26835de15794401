/*
 * Decides, without I/O, what a search does next: begin() starts a round, and each outcome fed back
 * returns the following step. Sentinels are taken in order until one names a node, which is then
 * probed for its role. For a master, one named node settles the round; for a replica, the
 * candidates are tried in turn, then the remaining sentinels. Counters and failure texts gathered
 * on the way shape the final error, so begin() must come first to reset them.
 */
#include "redis/sentinel/round.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "redis/sentinel/replies.hpp"

namespace kesta::redis {

namespace {

Error sentinel_error(std::string details) { return Error{ErrorKind::Sentinel, std::move(details)}; }

std::string joined(std::vector<std::string> const& parts) {
  std::string text;
  for (std::string const& part : parts) {
    if (!text.empty()) text.append(", ");
    text.append(part);
  }
  return text;
}

}  // namespace

// A host of "a", a newline and "b" with port 6379 shows as "a\x0ab:6379". The cut counts bytes of
// the host before escaping, so the shown text can be longer than kShownHost.
std::string shown_address(Node const& node) {
  std::string_view const host = node.host ? std::string_view(*node.host) : std::string_view();
  std::string shown;
  std::size_t const kept = std::min(host.size(), SentinelRound::kShownHost);
  shown.reserve(kept + 16);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kept; ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and the shift
    // below gives a valid index into kHex.
    auto const c = static_cast<unsigned char>(host[i]);
    // Doubled so that a backslash in the host can't be mistaken for the start of an escape.
    if (c == '\\') {
      shown += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (kept < host.size()) shown += "...";
  shown += ':';
  shown += std::to_string(node.port);
  return shown;
}

SentinelRound::SentinelRound(Sentinel const& deployment, std::chrono::milliseconds connect_timeout,
                             std::uint32_t seed)
    : sentinels_(std::make_shared<SentinelList>(deployment.nodes)),
      name_(deployment.master_name),
      role_(deployment.role),
      connect_timeout_(connect_timeout),
      random_(seed) {}

SentinelRound::SentinelRound(SentinelResolver const& client, std::uint32_t seed)
    : sentinels_(client.sentinel_list()),
      name_(client.master_name()),
      role_(client.role()),
      connect_timeout_(client.connect_timeout()),
      random_(seed) {}

// sentinel_answered() reads the replies by position, so a change of order or number here must be
// matched there.
std::vector<Command> SentinelRound::questions() const {
  std::vector<Command> asked;
  asked.push_back(Command("SENTINEL").arg("get-master-addr-by-name").arg(name_));
  asked.push_back(Command("SENTINEL").arg("sentinels").arg(name_));
  if (role_ == SentinelRole::Replica)
    asked.push_back(Command("SENTINEL").arg("replicas").arg(name_));
  return asked;
}

std::string SentinelRound::quoted_name() const { return "'" + name_ + "'"; }

SentinelRound::Step SentinelRound::begin(Time now) {
  // A copy for this round: heard() may change the shared list meanwhile without disturbing the
  // order being walked. last_served_ is deliberately not reset below, as it carries over from
  // round to round.
  order_ = sentinels_->snapshot();
  next_sentinel_ = 0;
  candidates_.clear();
  failures_.clear();
  unknown_ = 0;
  no_replicas_ = 0;
  heard_ = false;
  if (order_.empty()) return fail_round(sentinel_error("The sentinel list is empty."));
  return ask_next(now);
}

SentinelRound::Step SentinelRound::ask_next(Time now) {
  (void)now;
  if (next_sentinel_ >= order_.size()) {
    if (unknown_ > 0 && no_replicas_ == 0) {
      std::string text = "No sentinel knows a master named " + quoted_name() + ".";
      if (!failures_.empty()) text += " Not answering: " + joined(failures_) + ".";
      return fail_round(sentinel_error(std::move(text)));
    }
    if (no_replicas_ > 0)
      return fail_round(sentinel_error("No healthy replica of " + quoted_name() +
                                       " is listed by the sentinels" +
                                       (failures_.empty() ? "" : "; " + joined(failures_)) + "."));
    return fail_round(sentinel_error("No sentinel answered for " + quoted_name() + ": " +
                                     joined(failures_) + "."));
  }
  // The index moves on as the step is made, so each entry is asked at most once a round and the
  // walk must end.
  asked_ = order_[next_sentinel_++];
  Step step;
  step.kind = Step::Kind::Ask;
  step.node = asked_;
  return step;
}

void SentinelRound::note_failure(Node const& where, Error const& why) {
  failures_.push_back(shown_address(where) + " (" + why.message() + ")");
}

SentinelRound::Step SentinelRound::sentinel_failed(Error const& why, Time now) {
  note_failure(asked_, why);
  return ask_next(now);
}

SentinelRound::Step SentinelRound::sentinel_answered(std::vector<Value> const& replies, Time now) {
  // Guards the indexing below; replies[2] exists only when a replica is sought.
  if (replies.size() != questions().size()) {
    note_failure(asked_, sentinel_error("Unexpected number of replies."));
    return ask_next(now);
  }
  auto master = parse_master_address(replies[0]);
  if (!master) {
    note_failure(asked_, master.error());
    return ask_next(now);
  }
  if (!master.value()) {
    ++unknown_;
    return ask_next(now);
  }
  heard_ = true;
  sentinels_->heard(asked_, parse_sentinels(replies[1]));
  // Counted from the sentinel's answer; it bounds how long a master may go on reporting itself a
  // replica.
  deadline_ = now + connect_timeout_;
  candidates_.clear();
  if (role_ == SentinelRole::Master) {
    candidates_.push_back(*master.value());
  } else {
    candidates_ = parse_healthy_replicas(replies[2]);
    std::shuffle(candidates_.begin(), candidates_.end(), random_);
    // The replica served last goes last: it is likely the one just lost.
    if (last_served_) {
      // Stable, so the others keep their shuffled order: B, A, C with A served last becomes B, C,
      // A. A is still tried if the others fail.
      std::stable_partition(candidates_.begin(), candidates_.end(),
                            [&](Node const& n) { return node_address(n) != *last_served_; });
    }
    if (candidates_.empty()) {
      ++no_replicas_;
      return ask_next(now);
    }
  }
  return probe_next(now);
}

SentinelRound::Step SentinelRound::probe_next(Time now) {
  (void)now;
  // Needs at least one candidate; the callers make sure of it.
  probing_ = candidates_.front();
  candidates_.erase(candidates_.begin());
  Step step;
  step.kind = Step::Kind::Probe;
  step.node = probing_;
  return step;
}

SentinelRound::Step SentinelRound::role_answered(Value const& reply, Time now) {
  NodeRole const found = parse_role(reply);
  bool const wanted =
      role_ == SentinelRole::Master ? found == NodeRole::Master : found == NodeRole::Replica;
  if (wanted) {
    last_served_ = node_address(probing_);
    Step step;
    step.kind = Step::Kind::Found;
    step.node = probing_;
    return step;
  }
  if (role_ == SentinelRole::Master) {
    // With a connect timeout of 250 ms, a reply 110 ms after the sentinel's answer is followed by
    // another try at 210 ms; a reply at 210 ms would put the next at 310 ms, so the round fails.
    if (now + kReplicaRetry < deadline_) {
      Step step;
      step.kind = Step::Kind::Again;
      step.node = probing_;
      step.at = now + kReplicaRetry;
      return step;
    }
    return fail_round(sentinel_error("The master " + quoted_name() + " named by sentinel " +
                                     shown_address(asked_) + " at " + shown_address(probing_) +
                                     " still reports itself a replica."));
  }
  // A replica promoted meanwhile: another one may serve.
  return probe_failed(sentinel_error("Not a replica any more."), now);
}

// Also reached from role_answered() for a node that is no longer a replica; that error has the
// Sentinel kind, so it passes the test below and the search goes on.
SentinelRound::Step SentinelRound::probe_failed(Error const& why, Time now) {
  // Refused credentials or database: every node would refuse them alike.
  if (why.kind != ErrorKind::Io && why.kind != ErrorKind::Timeout &&
      why.kind != ErrorKind::Sentinel) {
    heard_ = false;  // counted: no round will do better
    return fail_round(why);
  }
  // One bad replica doesn't end the round: the remaining candidates come first, then the next
  // sentinel, whose list may differ.
  if (role_ == SentinelRole::Replica) {
    note_failure(probing_, why);
    if (!candidates_.empty()) return probe_next(now);
    return ask_next(now);
  }
  // A sentinel that names a master nobody reaches: the round failed.
  return fail_round(sentinel_error("The master " + quoted_name() + " at " +
                                   shown_address(probing_) + " named by sentinel " +
                                   shown_address(asked_) + " did not answer: " + why.message()));
}

// Leaves heard_ as it is, so round_heard() can still tell a named node that is down from a round
// in which no sentinel knew the name.
SentinelRound::Step SentinelRound::fail_round(Error error) {
  Step step;
  step.kind = Step::Kind::Failed;
  step.error = std::move(error);
  return step;
}

}  // namespace kesta::redis
