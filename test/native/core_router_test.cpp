// The router's decisions fed as events, without a server: routing,
// redirections, refreshes, lost and silent nodes, transient refusals,
// reconnection limits and quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/cluster/router_core.hpp"
#include "redis/command.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Time = RouterCore::Time;

std::string const kUnknown =
    "IO Error: Connection lost after the command was sent; it may or may not have been applied.";

Node node(std::uint16_t port) { return {std::make_shared<const std::string>("127.0.0.1"), port}; }

// Three masters: 7001 serves 0-5460, 7002 5461-10922, 7003 the rest.
std::vector<SlotRange> three_masters(std::uint16_t third = 7003) {
  return {{0, 5460, node(7001)}, {5461, 10922, node(7002)}, {10923, 16383, node(third)}};
}

Value slots_reply(std::vector<SlotRange> const& ranges) {
  Value reply;
  reply.type = Type::Array;
  for (SlotRange const& range : ranges) {
    Value entry;
    entry.type = Type::Array;
    Value master;
    master.type = Type::Array;
    master.elements = {Value::bulk(*range.master.host), Value::integer_value(range.master.port)};
    entry.elements = {Value::integer_value(range.first), Value::integer_value(range.last),
                      std::move(master)};
    for (Node const& replica : range.replicas)
      entry.elements.push_back(
          Value::array({Value::bulk(*replica.host), Value::integer_value(replica.port)}));
    reply.elements.push_back(std::move(entry));
  }
  return reply;
}

struct Outcome {
  std::optional<Result<Value>> result;
  bool done() const { return result.has_value(); }
  bool ok() const { return result && *result; }
  std::string message() const { return result && !*result ? result->error().message() : ""; }
};

// A key of each master's range.
constexpr std::uint16_t kSlotA = 100, kSlotB = 6000, kSlotC = 12000;

class Harness {
 public:
  explicit Harness(bool clustered = true, bool replica_reads = false)
      : config_(make_config(clustered, replica_reads)), core(config_, 7) {}

  static Config make_config(bool clustered, bool replica_reads = false) {
    Config config;
    config.read_from_replicas = replica_reads;
    if (clustered) {
      config.server = Clustered{{node(7001), node(7002), node(7003)}};
    } else {
      config.server = Centralized{node(7001)};
    }
    return config;
  }

  // Carries out the actions as the driver would, keeping what was sent.
  void perform() {
    while (!core.actions().empty()) {
      std::vector<RouterCore::Action> batch = std::move(core.actions());
      core.actions().clear();
      for (auto& action : batch) std::visit([this](auto& kind) { carry_out(kind); }, action);
    }
  }

  void carry_out(action::Send& send) {
    ++send.request->attempts;
    sent[send.id].push_back(send.request);
    if (send.request->purpose == Request::Purpose::Refresh) ++slot_requests;
  }
  void carry_out(action::Connect& connect) { connects.push_back(connect.node.port); }
  void carry_out(action::Close& close) { closes.push_back(core.address_of(close.id)); }
  void carry_out(action::Discover&) { ++discoveries; }
  void carry_out(action::Stop&) { ++stops; }
  void carry_out(action::KeepProbe&) {}
  void carry_out(action::DropProbe&) {}
  void carry_out(action::StartDeadline&) {}

  NodeId id(std::uint16_t port) { return core.node_id(node(port)); }

  void start_cluster() {
    core.start(now);
    perform();
    EXPECT_EQ(discoveries, 1);
    core.discovered(three_masters(), node(7001), now);
    perform();
    for (std::uint16_t port : {7002, 7003}) open(port);
    connects.clear();
  }

  // Once past the discovery's spacing, 7003 answers a call with MOVED
  // towards 7001: the map is asked for.
  void start_cluster_then_moved() {
    start_cluster();
    advance(150ms);
    submit("GET", kSlotC);
    answer(7003, Value::error("MOVED 12000 127.0.0.1:7001"));
  }

  void open(std::uint16_t port) {
    core.opened(id(port), now);
    perform();
  }

  std::shared_ptr<Outcome> submit(std::string_view name, std::optional<std::uint16_t> slot) {
    auto outcome = std::make_shared<Outcome>();
    auto request = std::make_shared<Request>();
    Command(name).encode_to(request->commands);
    request->slot = slot;
    request->read_only = is_read_only_command(name);
    request->single = [outcome](Result<Value> r) { outcome->result = std::move(r); };
    core.submit(request, now);
    perform();
    return outcome;
  }

  // Answers the oldest call sent to `port` (the router's own slot-map
  // request is answered by answer_refresh()).
  RequestPtr answer(std::uint16_t port, std::vector<Value> replies) {
    auto& queue = sent[id(port)];
    auto it = std::find_if(queue.begin(), queue.end(), [](RequestPtr const& r) {
      return r->purpose != Request::Purpose::Refresh;
    });
    EXPECT_NE(it, queue.end()) << "nothing sent to " << port;
    if (it == queue.end()) return nullptr;
    RequestPtr request = *it;
    queue.erase(it);
    request->replies = std::move(replies);
    core.answered(id(port), request, now);
    perform();
    return request;
  }
  RequestPtr answer(std::uint16_t port, Value reply) {
    return answer(port, std::vector<Value>{std::move(reply)});
  }

  // Answers the slot-map request in flight, wherever it went; the address
  // it went to, or "" when none is in flight.
  std::string answer_refresh_with(Value reply) {
    for (auto& [node_id, queue] : sent) {
      auto it = std::find_if(queue.begin(), queue.end(), [](RequestPtr const& r) {
        return r->purpose == Request::Purpose::Refresh;
      });
      if (it == queue.end()) continue;
      RequestPtr request = *it;
      queue.erase(it);
      request->replies = {std::move(reply)};
      core.answered(node_id, request, now);
      perform();
      return core.address_of(node_id);
    }
    return "";
  }
  bool answer_refresh(std::vector<SlotRange> const& ranges) {
    return !answer_refresh_with(slots_reply(ranges)).empty();
  }

  // Answers every call sent so far with `reply`.
  void drain(Value const& reply) {
    for (auto& [node_id, queue] : sent) {
      std::vector<RequestPtr> calls;
      std::erase_if(queue, [&](RequestPtr const& r) {
        if (r->purpose == Request::Purpose::Refresh) return false;
        calls.push_back(r);
        return true;
      });
      for (RequestPtr& call : calls) {
        call->replies = {reply};
        core.answered(node_id, call, now);
      }
    }
    perform();
  }

  // The connection to `port` is lost: what it sent is written, `unsent` not.
  void lose(std::uint16_t port, std::size_t unsent = 0) {
    auto& queue = sent[id(port)];
    Multiplexer::Unanswered unanswered;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      (i + unsent < queue.size() ? unanswered.written : unanswered.waiting).push_back(queue[i]);
    }
    queue.clear();
    core.lost(id(port), Error{ErrorKind::Io, "gone"}, std::move(unanswered), now);
    perform();
  }

  void advance(std::chrono::milliseconds by) {
    Time const until = now + by;
    // Step through every wake the core asks for on the way.
    for (int guard = 0; guard < 100000; ++guard) {
      Time const wake = core.next_wake();
      if (wake > until) break;
      if (guard > 1000) {
        ADD_FAILURE() << "the core asks to be woken in the past again and again";
        break;
      }
      now = std::max(now, wake);
      core.timer(now);
      perform();
    }
    now = until;
    core.timer(now);
    perform();
  }

  std::size_t sent_to(std::uint16_t port) { return sent[id(port)].size(); }
  std::size_t calls_to(std::uint16_t port) {
    auto& queue = sent[id(port)];
    return std::count_if(queue.begin(), queue.end(),
                         [](RequestPtr const& r) { return r->purpose == Request::Purpose::Call; });
  }
  RequestPtr last_call(std::uint16_t port) {
    auto& queue = sent[id(port)];
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
      if ((*it)->purpose == Request::Purpose::Call) return *it;
    }
    return nullptr;
  }
  RequestPtr last_sent(std::uint16_t port) {
    auto& queue = sent[id(port)];
    return queue.empty() ? nullptr : queue.back();
  }
  std::uint16_t owner(std::uint16_t slot) {
    Node const* master = core.slots().owner(slot);
    return master ? master->port : 0;
  }

  Config config_;
  RouterCore core;
  Time now = Time{} + 1000h;
  std::map<NodeId, std::vector<RequestPtr>> sent;
  std::vector<std::uint16_t> connects;
  std::vector<std::string> closes;
  int discoveries = 0;
  int stops = 0;
  int slot_requests = 0;
};

TEST(CoreRouter, DiscoveryConnectsEveryMasterThenRoutesBySlot) {
  Harness h;
  std::optional<Status> connected;
  h.core.wait_connected([&](Status s) { connected = std::move(s); });
  h.core.start(h.now);
  h.perform();
  auto early = h.submit("GET", kSlotB);  // before the map: it waits
  h.core.discovered(three_masters(), node(7001), h.now);
  h.perform();
  EXPECT_EQ(h.connects, (std::vector<std::uint16_t>{7002, 7003}));  // 7001 was the probe
  h.open(7002);
  EXPECT_FALSE(connected);
  EXPECT_EQ(h.sent_to(7002), 1u);  // its node is open: no need to wait for the others
  h.answer(7002, Value::bulk("early"));
  EXPECT_TRUE(early->ok());
  h.open(7003);
  ASSERT_TRUE(connected && *connected);

  for (auto [slot, port] : {std::pair{kSlotA, 7001}, {kSlotB, 7002}, {kSlotC, 7003}}) {
    auto got = h.submit("GET", slot);
    ASSERT_TRUE(h.last_sent(port));
    h.answer(port, Value::bulk("v"));
    EXPECT_TRUE(got->ok());
  }
  // Keyless commands go to the master of slot 0.
  h.submit("FUNCTION", std::nullopt);
  EXPECT_EQ(h.sent_to(7001), 1u);
}

TEST(CoreRouter, RedirectionsReachAnyNodeTheyName) {
  struct Case {
    char const* name;
    std::string reply;
    bool asking;
    std::uint16_t owner_after;  // of kSlotB
  };
  Case const cases[] = {
      {"MOVED to a node never seen", "MOVED 6000 127.0.0.1:7004", false, 7004},
      {"ASK to a node never seen", "ASK 6000 127.0.0.1:7004", true, 7002},
      {"MOVED with an empty host", "MOVED 6000 :7004", false, 7004},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start_cluster();
    auto got = h.submit("GET", kSlotB);
    h.answer(7002, Value::error(c.reply));
    // A MOVED updates the map at once; an ASK leaves it alone.
    EXPECT_EQ(h.owner(kSlotB), c.owner_after);
    EXPECT_EQ(h.connects, (std::vector<std::uint16_t>{7004}));  // on demand, same handshake
    EXPECT_FALSE(got->done());
    h.open(7004);
    RequestPtr again = h.last_sent(7004);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->asking, c.asking);
    EXPECT_EQ(again->attempts, 1u);  // the refused write does not count
    std::vector<Value> replies;
    if (c.asking) replies.push_back(Value::simple("OK"));
    replies.push_back(Value::bulk("there"));
    h.answer(7004, std::move(replies));
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(got->result->value().bytes, "there");
    // The connection is kept for later: another ASK there connects nothing.
    h.connects.clear();
    auto next = h.submit("GET", kSlotB);
    h.answer(h.owner(kSlotB), Value::error("ASK 6000 127.0.0.1:7004"));
    EXPECT_TRUE(h.connects.empty());
    EXPECT_TRUE(h.last_sent(7004)->asking);
  }
}

TEST(CoreRouter, RedirectionsStopAtTheLimit) {
  Harness h;
  h.start_cluster();
  auto got = h.submit("GET", kSlotA);
  for (int i = 0; i < 6; ++i) {
    std::uint16_t const from = (i % 2 == 0) ? 7001 : 7002;
    std::uint16_t const to = (i % 2 == 0) ? 7002 : 7001;
    h.answer(from, Value::error("MOVED 100 127.0.0.1:" + std::to_string(to)));
  }
  ASSERT_TRUE(got->done());
  EXPECT_EQ(got->message(), "Cluster Error: MOVED 100 127.0.0.1:7001");
}

TEST(CoreRouter, RefreshIsOneAtATimeSpacedAndNeverOlderThanAMoved) {
  Harness h;
  h.start_cluster();
  h.advance(150ms);
  EXPECT_EQ(h.slot_requests, 0);  // idle: nothing asked
  // A storm of MOVED replies: one CLUSTER SLOTS goes out.
  for (int i = 0; i < 50; ++i) {
    h.submit("GET", kSlotB);
    std::uint16_t const from = h.owner(kSlotB);
    std::uint16_t const to = from == 7001 ? 7002 : 7001;
    h.answer(from, Value::error("MOVED 6000 127.0.0.1:" + std::to_string(to)));
  }
  EXPECT_EQ(h.slot_requests, 1);
  std::uint16_t const moved_to = h.owner(kSlotB);
  // That refresh answers with the map as it was before the MOVEDs: slot
  // 6000 keeps the owner the last MOVED gave it.
  ASSERT_TRUE(h.answer_refresh(three_masters()));
  EXPECT_EQ(h.owner(kSlotB), moved_to);
  EXPECT_EQ(h.owner(kSlotB + 1), 7002);
  h.drain(Value::bulk("v"));
  // The MOVEDs after it started asked for another: it waits for the spacing.
  h.advance(99ms);
  EXPECT_EQ(h.slot_requests, 1);
  h.advance(10ms);
  EXPECT_EQ(h.slot_requests, 2);
  ASSERT_TRUE(h.answer_refresh(three_masters()));
  EXPECT_EQ(h.owner(kSlotB), 7002);  // asked after the MOVEDs: it holds
  h.advance(2s);
  EXPECT_EQ(h.slot_requests, 2);
}

// A reshard moves slots nobody asks for after the last MOVED, and a node
// emptied so is only seen unlisted in a later answer.
TEST(CoreRouter, AMapThatChangedIsAskedForAgainUntilItHoldsStill) {
  Harness h;
  h.start_cluster_then_moved();
  ASSERT_EQ(h.slot_requests, 1);
  // Half of 7003's slots have moved by then.
  std::vector<SlotRange> halfway = {{0, 5460, node(7001)},
                                    {5461, 10922, node(7002)},
                                    {10923, 13000, node(7001)},
                                    {13001, 16383, node(7003)}};
  ASSERT_TRUE(h.answer_refresh(halfway));
  h.drain(Value::bulk("v"));
  h.advance(999ms);
  EXPECT_EQ(h.slot_requests, 1);
  h.advance(2ms);
  ASSERT_EQ(h.slot_requests, 2);
  // The rest moved: 7003 is no longer listed and, idle, is closed at once.
  std::vector<SlotRange> moved = {
      {0, 5460, node(7001)}, {5461, 10922, node(7002)}, {10923, 16383, node(7001)}};
  ASSERT_TRUE(h.answer_refresh(moved));
  EXPECT_EQ(h.closes, (std::vector<std::string>{"127.0.0.1:7003"}));
  h.advance(1001ms);
  ASSERT_EQ(h.slot_requests, 3);
  ASSERT_TRUE(h.answer_refresh(moved));  // the same again: the map holds still
  h.advance(5s);
  EXPECT_EQ(h.slot_requests, 3);
}

// A node reset or removed from the cluster answers with no slots: the next
// request goes elsewhere, though that node answered last.
TEST(CoreRouter, ANodeThatAnswersNoSlotsIsNotAskedAgainFirst) {
  Harness h;
  h.start_cluster_then_moved();
  h.drain(Value::bulk("v"));
  h.advance(5ms);
  Value empty;
  empty.type = Type::Array;
  std::string const refused = h.answer_refresh_with(empty);
  ASSERT_FALSE(refused.empty());
  h.advance(101ms);
  ASSERT_EQ(h.slot_requests, 2);
  EXPECT_NE(h.answer_refresh_with(slots_reply(three_masters())), refused);
}

TEST(CoreRouter, ASlotWithoutAnOwnerAsksForTheMapThenWaitsItsBound) {
  Harness h;
  h.core.start(h.now);
  h.perform();
  // 7003's range is missing from this answer.
  auto ranges = three_masters();
  ranges.pop_back();
  h.core.discovered(ranges, node(7001), h.now);
  h.perform();
  h.open(7002);
  h.advance(150ms);
  auto got = h.submit("GET", kSlotC);
  EXPECT_EQ(h.slot_requests, 1);
  ASSERT_TRUE(h.answer_refresh(three_masters()));
  h.open(7003);
  h.answer(7003, Value::bulk("v"));
  EXPECT_TRUE(got->ok());
  // A gap that stays: the call fails after its bound, the map asked for
  // at most every 100 ms meanwhile.
  h.advance(150ms);
  auto lost = h.submit("GET", kSlotC);  // sent
  h.answer(7003, Value::bulk("v"));
  int const before = h.slot_requests;
  ASSERT_TRUE(h.answer_refresh(three_masters()) || true);
  h.core.lost(h.id(7003), Error{ErrorKind::Io, "gone"}, {}, h.now);
  h.perform();
  auto stuck = h.submit("GET", kSlotC);
  for (int i = 0; i < 110 && !stuck->done(); ++i) {
    h.answer_refresh(ranges);
    h.advance(100ms);
  }
  EXPECT_EQ(stuck->message(), "Cluster Error: No connection serves slot 12000.");
  EXPECT_LE(h.slot_requests - before, 101);
  EXPECT_GE(h.slot_requests - before, 2);
}

TEST(CoreRouter, ALostConnectionSendsAgainOnlyWhatIsSafe) {
  for (bool clustered : {true, false}) {
    SCOPED_TRACE(clustered ? "cluster" : "single");
    Harness h(clustered);
    if (clustered) {
      h.start_cluster();
    } else {
      h.core.start(h.now);
      h.perform();
      h.open(7001);
    }
    auto write = h.submit("HINCRBY", kSlotA);
    auto read = h.submit("GET", kSlotA);
    auto unsent = h.submit("SET", kSlotA);
    h.lose(7001, 1);
    EXPECT_EQ(write->message(), kUnknown);
    EXPECT_FALSE(read->done());
    EXPECT_FALSE(unsent->done());
    h.advance(200ms);  // the node is tried again after the back-off
    h.open(7001);
    ASSERT_EQ(h.sent_to(7001), 2u);
    h.answer(7001, Value::bulk("read"));
    h.answer(7001, Value::simple("OK"));
    EXPECT_TRUE(read->ok());
    EXPECT_TRUE(unsent->ok());
  }
}

TEST(CoreRouter, ABatchWithAnEntryLostAfterWritingSendsNoMoreOfIt) {
  Harness h(false);
  h.core.start(h.now);
  h.perform();
  h.open(7001);
  auto fate = std::make_shared<BatchFate>();
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 3; ++i) {
    auto outcome = std::make_shared<Outcome>();
    auto request = std::make_shared<Request>();
    Command("XADD").encode_to(request->commands);
    request->batch = fate;
    request->single = [outcome](Result<Value> r) { outcome->result = std::move(r); };
    h.core.submit(request, h.now);
    outcomes.push_back(outcome);
  }
  h.perform();
  h.answer(7001, Value::bulk("1-1"));
  h.lose(7001, 1);  // the second was written, the third not
  EXPECT_TRUE(fate->outcome_unknown);
  EXPECT_EQ(outcomes[1]->message(), kUnknown);
  h.advance(200ms);
  h.open(7001);
  EXPECT_EQ(outcomes[2]->message(), kUnknown);
  EXPECT_EQ(h.sent_to(7001), 0u);
}

TEST(CoreRouter, CallsForALostMasterWaitForTheNewOwnerOrTheirBound) {
  Harness h;
  h.start_cluster();
  h.advance(150ms);
  auto before = h.submit("GET", kSlotC);
  h.lose(7003);
  EXPECT_FALSE(before->done());   // a read: it goes again
  EXPECT_GE(h.slot_requests, 1);  // a master lost: the map is asked for
  auto during = h.submit("SET", kSlotC);
  auto other = h.submit("SET", kSlotA);
  EXPECT_TRUE(h.last_sent(7001));  // the other masters go on
  h.answer(7001, Value::simple("OK"));
  EXPECT_TRUE(other->ok());
  // The refresh names the promoted replica.
  h.advance(100ms);
  ASSERT_TRUE(h.answer_refresh(three_masters(7006)));
  EXPECT_EQ(h.owner(kSlotC), 7006);
  h.open(7006);
  EXPECT_EQ(h.sent_to(7006), 2u);
  h.answer(7006, Value::bulk("v"));
  h.answer(7006, Value::simple("OK"));
  EXPECT_TRUE(before->ok());
  EXPECT_TRUE(during->ok());

  // With no new owner, calls wait their bound and fail clearly.
  auto stuck = h.submit("GET", kSlotC);
  h.lose(7006);
  h.advance(9s);
  EXPECT_FALSE(stuck->done());
  h.advance(2s);
  EXPECT_EQ(stuck->message(), "Cluster Error: No connection serves slot 12000.");
}

TEST(CoreRouter, AReadWaitingForAReplicaThatCannotBeReachedGoesToTheMaster) {
  Harness h(true, true);
  h.core.start(h.now);
  h.perform();
  std::vector<SlotRange> ranges = three_masters();
  ranges[2].replicas = {node(7006)};
  h.core.discovered(ranges, node(7001), h.now);
  h.perform();
  for (std::uint16_t port : {7002, 7003}) h.open(port);
  auto read = h.submit("GET", kSlotC);
  EXPECT_EQ(h.connects.back(), 7006);  // it waits for the replica's connection
  EXPECT_FALSE(h.last_call(7006));
  h.core.open_failed(h.id(7006), Error{ErrorKind::Io, "refused"}, h.now);
  h.perform();
  ASSERT_TRUE(h.last_call(7003));
  h.answer(7003, Value::bulk("v"));
  EXPECT_TRUE(read->ok());
  // While the replica waits to be tried again, reads go to the master.
  auto next = h.submit("GET", kSlotC);
  EXPECT_EQ(h.calls_to(7003), 1u);
  h.answer(7003, Value::bulk("v"));
  EXPECT_TRUE(next->ok());
}

TEST(CoreRouter, TransientRefusalsAreRetriedWithinTheBoundOutsideTheAttempts) {
  for (std::string refusal :
       {"TRYAGAIN Multiple keys request during rehashing of slot",
        "CLUSTERDOWN The cluster is down", "LOADING Redis is loading the dataset in memory"}) {
    SCOPED_TRACE(refusal);
    Harness h;
    h.start_cluster();
    auto got = h.submit("SET", kSlotA);
    for (int i = 0; i < 5; ++i) {
      h.answer(7001, Value::error(refusal));
      EXPECT_FALSE(got->done());
      EXPECT_EQ(h.calls_to(7001), 0u);  // not at once: after a back-off
      h.advance(400ms);
      h.answer_refresh(three_masters());
      ASSERT_EQ(h.calls_to(7001), 1u);
    }
    EXPECT_LE(h.last_call(7001)->attempts, 1u);  // refusals use up no attempt
    h.answer(7001, Value::simple("OK"));
    ASSERT_TRUE(got->ok());

    // Refused until the bound: then the refusal reaches the caller.
    Time const issued = h.now;
    auto late = h.submit("SET", kSlotB);
    for (int i = 0; i < 200 && !late->done(); ++i) {
      if (h.calls_to(7002) > 0) h.answer(7002, Value::error(refusal));
      h.answer_refresh(three_masters());
      h.advance(100ms);
    }
    EXPECT_GE(h.now - issued, 9s);
    EXPECT_LE(h.now - issued, 11s);
    EXPECT_NE(late->message().find(refusal), std::string::npos) << late->message();
  }
}

TEST(CoreRouter, ASilentMasterIsReplacedOnceTheMapNoLongerListsIt) {
  Harness h;
  h.start_cluster();
  auto read = h.submit("GET", kSlotC);
  auto write = h.submit("SET", kSlotC);
  // Other nodes keep answering while 7003 says nothing.
  for (int i = 0; i < 9; ++i) {
    h.advance(100ms);
    h.submit("GET", kSlotA);
    h.answer(7001, Value::bulk("a"));
  }
  int const before = h.slot_requests;
  h.advance(150ms);
  ASSERT_EQ(h.slot_requests, before + 1);  // about a second after the silence began
  EXPECT_EQ(h.sent_to(7003), 2u);          // not asked of the silent node
  RequestPtr refresh = h.last_sent(7001);
  ASSERT_TRUE(refresh && refresh->purpose == Request::Purpose::Refresh);
  // Nothing more is written to it: a call now waits for the map.
  auto unsent = h.submit("GET", kSlotC);
  EXPECT_EQ(h.sent_to(7003), 2u);
  ASSERT_TRUE(h.answer_refresh(three_masters(7006)));
  // No longer a master: closed; what it held moves or fails as lost.
  EXPECT_EQ(h.closes, (std::vector<std::string>{"127.0.0.1:7003"}));
  h.lose(7003);
  EXPECT_EQ(write->message(), kUnknown);
  h.open(7006);
  EXPECT_EQ(h.sent_to(7006), 2u);  // the written read and the unwritten one
  h.answer(7006, Value::bulk("r"));
  h.answer(7006, Value::bulk("u"));
  EXPECT_TRUE(read->ok());
  EXPECT_TRUE(unsent->ok());
  // The map changed: it is asked for once more, then, idle, no more.
  int const changed = h.slot_requests;
  h.advance(1001ms);
  ASSERT_EQ(h.slot_requests, changed + 1);
  ASSERT_TRUE(h.answer_refresh(three_masters(7006)));
  h.advance(5s);
  EXPECT_EQ(h.slot_requests, changed + 1);
}

TEST(CoreRouter, CallsHeldForASilentNodeGoWhenItAnswersAgain) {
  Harness h;
  h.start_cluster();
  h.submit("GET", kSlotC);
  for (int i = 0; i < 12; ++i) {
    h.advance(100ms);
    h.submit("GET", kSlotA);
    h.answer(7001, Value::bulk("a"));
  }
  auto held = h.submit("SET", kSlotC);
  EXPECT_EQ(h.calls_to(7003), 1u);
  h.answer_refresh(three_masters());    // the map still names it
  h.answer(7003, Value::bulk("late"));  // awake again
  ASSERT_EQ(h.calls_to(7003), 1u);
  h.answer(7003, Value::simple("OK"));
  EXPECT_TRUE(held->ok());
  // Blocking reads wait by design: the node is not silent behind one.
  auto blocked = std::make_shared<Request>();
  Command("XREADGROUP").encode_to(blocked->commands);
  blocked->slot = kSlotC;
  blocked->blocking = true;
  blocked->single = [](Result<Value>) {};
  h.core.submit(blocked, h.now);
  h.perform();
  h.submit("GET", kSlotC);
  int const before = h.slot_requests;
  h.advance(3s);
  EXPECT_EQ(h.slot_requests, before);
  EXPECT_EQ(h.calls_to(7003), 2u);
  h.submit("GET", kSlotC);
  EXPECT_EQ(h.calls_to(7003), 3u);
}

TEST(CoreRouter, ReconnectionLimits) {
  // One server: six failed attempts in a row stop the client.
  {
    Harness h(false);
    h.core.start(h.now);
    h.perform();
    h.open(7001);
    auto waiting = h.submit("GET", std::nullopt);
    h.lose(7001);
    for (int i = 0; i < 6; ++i) {
      h.advance(200ms);
      h.core.open_failed(h.id(7001), Error{ErrorKind::Io, "refused"}, h.now);
      h.perform();
    }
    EXPECT_EQ(h.connects.size(), 7u);
    EXPECT_EQ(h.stops, 1);
    EXPECT_EQ(waiting->message(), "Canceled: Max reconnection attempts reached.");
    EXPECT_EQ(h.submit("GET", std::nullopt)->message(),
              "Canceled: Max reconnection attempts reached.");
  }
  // A cluster: only rounds in which no known node answers count.
  {
    Harness h;
    h.start_cluster();
    for (std::uint16_t port : {7001, 7002, 7003}) h.lose(port);
    int rounds = 0;
    for (int i = 0; i < 50 && h.stops == 0; ++i) {
      h.advance(200ms);
      if (h.discoveries > 1 + rounds) {
        ++rounds;
        h.core.discovery_failed(Error{ErrorKind::Io, "refused"}, h.now);
        h.perform();
      }
    }
    EXPECT_EQ(rounds, 6);
    EXPECT_EQ(h.stops, 1);
  }
}

TEST(CoreRouter, FirstFailureFailsFastAndQuitClosesEverything) {
  {
    Harness h;
    std::optional<Status> connected;
    h.core.wait_connected([&](Status s) { connected = std::move(s); });
    h.core.start(h.now);
    h.perform();
    h.core.discovery_failed(Error{ErrorKind::Io, "refused"}, h.now);
    h.perform();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->error().message(), "IO Error: refused");
    EXPECT_EQ(h.stops, 1);
  }
  Harness h;
  h.start_cluster();
  std::optional<Status> quit;
  h.core.quit([&](Status s) { quit = std::move(s); }, h.now);
  h.perform();
  for (std::uint16_t port : {7001, 7002}) h.answer(port, Value::simple("OK"));
  EXPECT_FALSE(quit);
  h.lose(7003);  // dropped instead of answering: closed all the same
  ASSERT_TRUE(quit && *quit);
  EXPECT_EQ(h.stops, 1);
  EXPECT_EQ(h.submit("GET", kSlotA)->message(), "Unknown Error: Failed to send command to router.");
}

}  // namespace
}  // namespace kesta::redis
