// The router core's parts, each fed its own cases: retry rules, the node
// table's silence and backoff, the request queues, the refresh scheduler,
// the lifecycle and the topology policies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redis/cluster/lifecycle.hpp"
#include "redis/cluster/node_table.hpp"
#include "redis/cluster/refresh_scheduler.hpp"
#include "redis/cluster/request_queues.hpp"
#include "redis/cluster/retry_rules.hpp"
#include "redis/cluster/topology.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// An hour past the clock's epoch, so that a default Time{} lies well before the moments the cases
// use and is not mistaken for one of them.
Time const t0 = Time{} + 1h;

// Each call makes its own host string. The table must therefore match nodes by host and port and
// not by the shared pointer, which the remap test relies on when it names 7004 and 7005 afresh.
Node node(std::uint16_t port) { return {std::make_shared<const std::string>("127.0.0.1"), port}; }

TEST(CoreParts, AfterALostConnectionOnlyReadsGoAgain) {
  struct Case {
    bool retryable, read_only;
    unsigned attempts;
    bool broke_stream;
    AfterLost verdict;
  };
  // The attempt limit passed below is 3. It decides between Resend and Fail for a read. A
  // retryable write gets OutcomeUnknown at 1 attempt and at 3 alike, since it may have been
  // applied. A broken stream outranks both and gives Fail.
  Case const cases[] = {
      {true, true, 1, false, AfterLost::Resend},
      {true, true, 3, false, AfterLost::Fail},  // attempts used up
      {true, false, 1, false, AfterLost::OutcomeUnknown},
      {true, false, 3, false, AfterLost::OutcomeUnknown},
      {false, true, 1, false, AfterLost::Fail},  // QUIT
      {true, true, 1, true, AfterLost::Fail},    // its reply broke the stream
      {true, false, 1, true, AfterLost::Fail},
  };
  for (Case const& c : cases) {
    Request request;
    request.retryable = c.retryable;
    request.read_only = c.read_only;
    request.attempts = c.attempts;
    EXPECT_EQ(after_lost(request, c.broke_stream, 3), c.verdict)
        << c.retryable << c.read_only << c.attempts << c.broke_stream;
  }
}

TEST(CoreParts, AfterAReplyRedirectDelayOrDeliver) {
  enum Expect { Deliver, Moved, Ask, Delay, DelayDown };
  struct Case {
    std::vector<Value> replies;
    unsigned redirections, tries;
    // Empty leaves the route without a deadline, which is what makes the LOADING row a Deliver
    // where TRYAGAIN with 10 s to go is delayed.
    std::optional<std::chrono::milliseconds> deadline;  // from now
    Expect expect;
  };
  auto err = [](char const* text) { return std::vector<Value>{Value::error(text)}; };
  Case const cases[] = {
      {{Value::bulk("v")}, 0, 0, 10s, Deliver},
      {err("ERR wrong type"), 0, 0, 10s, Deliver},
      {err("MOVED 12 127.0.0.1:7002"), 0, 0, 10s, Moved},
      {err("ASK 12 127.0.0.1:7002"), 0, 0, 10s, Ask},
      {err("MOVED 12 127.0.0.1:7002"), 5, 0, 10s, Deliver},  // out of redirections
      {err("TRYAGAIN multiple keys"), 0, 0, 10s, Delay},
      {err("CLUSTERDOWN the cluster is down"), 0, 0, 10s, DelayDown},
      {err("LOADING dataset"), 0, 0, std::nullopt, Deliver},  // no deadline: not a cluster call
      {err("TRYAGAIN x"), 0, 0, 10ms, Deliver},               // the backoff reaches the deadline
      {{Value::error("MOVED 1 h:1"), Value::bulk("v")}, 0, 0, 10s, Deliver},  // two replies
  };
  for (Case const& c : cases) {
    Request request;
    request.replies = c.replies;
    request.route.redirections = c.redirections;
    request.route.transient_tries = c.tries;
    if (c.deadline) request.route.deadline = t0 + *c.deadline;
    // The limit is 5 redirections, and reaching it is enough to stop: the row that has already
    // followed 5 gets its MOVED delivered as the answer.
    AfterReply const verdict = after_reply(request, 5, t0);
    std::string const what = c.replies.front().bytes;
    switch (c.expect) {
      case Deliver:
        EXPECT_TRUE(std::holds_alternative<verdict::Deliver>(verdict)) << what;
        break;
      case Moved:
      case Ask: {
        auto const* follow = std::get_if<verdict::Follow>(&verdict);
        // An ASSERT leaves the test at once, so the pointer is not dereferenced below when the
        // verdict is of another kind.
        ASSERT_NE(follow, nullptr) << what;
        EXPECT_EQ(follow->to.kind, c.expect == Moved ? Redirect::Kind::Moved : Redirect::Kind::Ask);
        EXPECT_EQ(follow->to.port, 7002);
        break;
      }
      case Delay:
      case DelayDown: {
        auto const* delay = std::get_if<verdict::Delay>(&verdict);
        ASSERT_NE(delay, nullptr) << what;
        // Each row has made 0 transient tries, so the wait is transient_backoff(0), 10 ms. With a
        // deadline of 10 ms the retry would fall exactly on it, and that already counts as too
        // late.
        EXPECT_EQ(delay->at, t0 + 10ms);
        EXPECT_EQ(delay->cluster_down, c.expect == DelayDown);
        break;
      }
    }
  }
  EXPECT_EQ(transient_backoff(0), 10ms);
  // Ten milliseconds doubled five times is 320 ms. Nine tries give the same 320 ms, so the wait is
  // capped instead of growing to 5120 ms.
  EXPECT_EQ(transient_backoff(5), 320ms);
  EXPECT_EQ(transient_backoff(9), 320ms);
}

TEST(CoreParts, ReconnectLimit) {
  struct Case {
    unsigned max, failures;
    bool used_up;
  };
  // The limit is used up when the failures equal it: 5 of 6 leaves one more try, 6 of 6 none. A
  // limit of 0 is therefore used up before anything has failed, while kUnlimited is not reached
  // even after 1000.
  Case const cases[] = {
      {6, 5, false}, {6, 6, true}, {0, 0, true}, {ReconnectPolicy::kUnlimited, 1000, false}};
  for (Case const& c : cases) {
    ReconnectPolicy policy;
    policy.max_attempts = c.max;
    EXPECT_EQ(reconnects_used_up(c.failures, policy), c.used_up) << c.max << " " << c.failures;
  }
}

// Every role counts its failed rounds here: a round in which a source of
// the deployment answered does not count toward the limit, but grows the
// backoff all the same; a connection made starts afresh.
TEST(CoreParts, ReconnectRoundsCountOnlyRoundsNobodyAnswered) {
  struct Case {
    char const* what;
    unsigned max;
    std::vector<bool> heard;  // one per failed round
    bool used_up;
    unsigned rounds;
  };
  std::vector<Case> const cases = {
      {"a lone server: each failure counts",
       6,
       {false, false, false, false, false, false},
       true,
       6},
      {"one short", 6, {false, false, false, false, false}, false, 5},
      {"heard rounds never count", 6, std::vector<bool>(1000, true), false, 1000},
      {"only the unheard ones count", 2, {true, false, true, true, false}, true, 5},
      {"unlimited", ReconnectPolicy::kUnlimited, std::vector<bool>(100, false), false, 100},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ReconnectPolicy policy;
    policy.max_attempts = c.max;
    ReconnectRounds rounds(policy);
    bool gave_up = false;
    // Only the verdict of the last round is kept. In the row with a limit of 2, the unheard rounds
    // are the second and the fifth, so the limit is met exactly on the last one, while rounds()
    // counts all 5.
    for (bool heard : c.heard) gave_up = rounds.failed(heard);
    EXPECT_EQ(gave_up, c.used_up);
    EXPECT_EQ(rounds.used_up(), c.used_up);
    EXPECT_EQ(rounds.rounds(), c.rounds);
    rounds.reset();
    // After reset() one unheard failure must not reach a limit above 1, even in the rows that had
    // used theirs up. The second condition exempts a limit of 1, which a single failure would
    // meet.
    EXPECT_FALSE(rounds.failed(false) && c.max > 1);
  }
}

TEST(CoreParts, NodeTableSilenceAndBackoff) {
  struct Case {
    std::size_t unanswered, blocking;
    std::chrono::milliseconds since;
    bool silent;
  };
  // A link is silent when something is unanswered, no blocking call is out, and a full second has
  // passed since progress_at. The bound is inclusive: 999 ms is not silent, 1000 ms is.
  Case const cases[] = {
      {1, 0, 999ms, false}, {1, 0, 1000ms, true},
      {0, 0, 5s, false},    {1, 1, 5s, false},  // behind a blocking read, nothing is silent
      {0, 1, 5s, false},
  };
  for (Case const& c : cases) {
    NodeTable::Link link;
    link.state = NodeTable::State::Open;
    link.unanswered = c.unanswered;
    link.blocking = c.blocking;
    link.progress_at = t0;
    EXPECT_EQ(link.silent_at(t0 + c.since), c.silent) << c.unanswered << c.blocking;
  }

  NodeTable nodes;
  NodeId const a = nodes.id_for(node(7001));
  EXPECT_EQ(nodes.id_for_address("127.0.0.1:7001"), a);
  // An address the table has not seen gets an entry of its own, as a redirection to an unknown
  // node needs.
  NodeId const b = nodes.id_for_address("127.0.0.1:7002");
  EXPECT_EQ(nodes[b].node.port, 7002);
  // Each refusal in a row adds 100 ms to the wait; an open resets them.
  nodes.refused(a, t0, 5ms);
  EXPECT_EQ(nodes[a].link().retry_at, t0 + 105ms);
  nodes.refused(a, t0, 5ms);
  // The wait is counted from the time passed in, not from the previous retry time: two refusals
  // give 2 x 100 ms plus the 5 ms argument, 205 ms after t0.
  EXPECT_EQ(nodes[a].link().retry_at, t0 + 205ms);
  nodes.opened(a, t0);
  nodes.sent(a, false, t0);
  // Set by hand in place of mark_silent(), so that answered() has a silence to end and to report.
  nodes[a].link().silent = true;
  EXPECT_TRUE(nodes.answered(a, false, t0 + 2s));  // it was silent
  EXPECT_FALSE(nodes[a].link().silent);
  nodes.lost(a, t0, 5ms);
  // The open cleared the refusals, and a lost connection is not itself a refusal, so just the 5 ms
  // argument remains.
  EXPECT_EQ(nodes[a].link().retry_at, t0 + 5ms);
  // A Down node that calls await is due once its retry time comes.
  nodes[a].link().awaited = true;
  EXPECT_FALSE(nodes.retry_due(t0));
  EXPECT_TRUE(nodes.retry_due(t0 + 5ms));
  nodes.clear_awaited();
  // Time::max() stands for no retry to wait for, so a caller can take the minimum of several wake
  // times without a special case.
  EXPECT_EQ(nodes.earliest_awaited_retry(), Time::max());
  // A node that holds no data still has its connections.
  EXPECT_FALSE(nodes[b].master);
  nodes.opened(b, t0);
  EXPECT_TRUE(nodes.is_open(b, ConnectionRole::Command));
  // Node a has the lower id but was lost above, so b is the first open one.
  EXPECT_EQ(nodes.first_open(), b);
}

TEST(CoreParts, ANewMapClosesRetiresOrOpensEachNode) {
  NodeTable nodes;
  NodeId const idle = nodes.id_for(node(7001));  // a master, answered everything
  NodeId const busy = nodes.id_for(node(7002));  // a master with calls out
  NodeId const mute = nodes.id_for(node(7003));  // a master that says nothing
  NodeId const down = nodes.id_for(node(7004));  // a new master, down a while ago
  // 7004 is left out: it is not yet a master and has no open connection, so the map has to make it
  // one.
  for (NodeId id : {idle, busy, mute}) {
    nodes[id].master = true;
    nodes.opened(id, t0);
  }
  // At the remap, 2 s after t0, this call has waited 500 ms, so the node is still thought alive
  // and may finish its calls. The call sent to 7003 has waited the full 2 s, which makes that node
  // silent.
  nodes.sent(busy, false, t0 + 1500ms);
  nodes.sent(mute, false, t0);
  nodes.lost(down, t0, 10ms);
  // The new map lists neither 7001, 7002 nor 7003. The retry time of 7004, t0 + 10 ms, is long
  // past by now, so it can be reconnected at once.
  auto const changes = nodes.remap({node(7004), node(7005)}, t0 + 2s);
  using R = NodeTable::Remapped;
  NodeId const fresh = nodes.id_for(node(7005));
  // 7002 is absent because a retiring node needs no action from the caller yet. The comparison
  // also fixes the order of the changes.
  EXPECT_EQ(changes,
            (std::vector<std::pair<NodeId, R>>{
                {idle, R::Close}, {mute, R::Close}, {down, R::Reconnect}, {fresh, R::Connect}}));
  EXPECT_TRUE(nodes[busy].link().retiring);
  EXPECT_FALSE(nodes[busy].master);
  EXPECT_TRUE(nodes[fresh].master);

  // Once it says nothing, a retiring node is closed rather than marked.
  std::vector<NodeId> to_close;
  // The call to 7002 has now waited 1500 ms, past the one second limit. 7003 is silent too but is
  // not retiring, so it is marked and not put in to_close.
  NodeTable::Silence const seen = nodes.mark_silent(t0 + 3s, to_close);
  EXPECT_EQ(to_close, std::vector<NodeId>{busy});
  // The table closes nothing itself: 7003 stays open until lost, silent.
  EXPECT_TRUE(seen.silent);
  EXPECT_TRUE(seen.answering);  // the idle one
  EXPECT_TRUE(nodes[mute].link().silent);
  // Asks for the same summary without a time or a list: it reads the marks that mark_silent() left
  // and makes none.
  NodeTable::Silence const now = nodes.silence();
  EXPECT_TRUE(now.silent && now.answering);
}

TEST(CoreParts, RequestQueuesKeepOrderAndTheEarliestDeadline) {
  RequestQueues queues;
  auto make = [](std::optional<Time> deadline, std::vector<std::string>* log, std::string name) {
    auto request = std::make_shared<Request>();
    request->route.deadline = deadline;
    request->done = [log, name](Result<std::vector<Value>> outcome) {
      log->push_back(name + (outcome ? "" : ":" + outcome.error().message()));
    };
    return request;
  };
  std::vector<std::string> log;
  queues.park(make(t0 + 3s, &log, "b"));
  queues.park(make(std::nullopt, &log, "c"));
  // Goes ahead of "b" and "c" although it is parked last; the order in the log at the end shows
  // it.
  queues.park_first(make(t0 + 2s, &log, "a"));
  EXPECT_EQ(queues.earliest_deadline(), t0 + 2s);
  queues.delay(make(std::nullopt, &log, "late"), t0 + 50ms);
  queues.delay(make(std::nullopt, &log, "soon"), t0 + 10ms);
  EXPECT_EQ(queues.next_delayed(), t0 + 10ms);
  EXPECT_TRUE(queues.take_due(t0).empty());
  // A request is due at its exact time. Taking it hands it over to the caller, so the queues no
  // longer complete it: "soon" is missing from the log after fail_all().
  std::vector<RequestPtr> due = queues.take_due(t0 + 10ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(queues.next_delayed(), t0 + 50ms);

  std::deque<RequestPtr> pending = queues.take_pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(queues.earliest_deadline(), Time::max());
  // Parked again in the order taken, so that fail_all() has them to fail. It completes the parked
  // requests first and the delayed one after them.
  for (RequestPtr& request : pending) queues.park(std::move(request));
  queues.fail_all(Error{ErrorKind::Io, "gone"});
  EXPECT_EQ(log, (std::vector<std::string>{"a:IO Error: gone", "b:IO Error: gone",
                                           "c:IO Error: gone", "late:IO Error: gone"}));
  EXPECT_FALSE(queues.has_pending());
}

TEST(CoreParts, RefreshIsSpacedAndFollowedUpWhileTheMapChanges) {
  RefreshScheduler refresh;
  EXPECT_FALSE(refresh.may_start(t0));  // not wanted
  refresh.want();
  EXPECT_TRUE(refresh.may_start(t0));  // the first one is not spaced
  refresh.begin(t0, 0);
  refresh.probing();
  // Wanted while a refresh is under way: it cannot start yet, but the wish outlasts end() and lets
  // the next one start once the 100 ms spacing is over.
  refresh.want();
  EXPECT_FALSE(refresh.may_start(t0 + 1s));  // one at a time
  refresh.took_answer(SlotMap({{0, 16383, node(7001)}}), t0);
  refresh.end();
  EXPECT_FALSE(refresh.may_start(t0 + 99ms));
  EXPECT_TRUE(refresh.may_start(t0 + 100ms));
  EXPECT_EQ(refresh.next_wake(), t0 + 100ms);
  EXPECT_FALSE(refresh.follow_up_due(t0 + 5s));  // the first map is no change

  refresh.begin(t0 + 100ms, 0);
  auto request = std::make_shared<Request>();
  refresh.asking(request, t0 + 100ms);
  EXPECT_TRUE(refresh.is_current(request));
  EXPECT_FALSE(refresh.timed_out(t0 + 1099ms));
  // An answer is given one second from the time of asking: 100 ms + 1000 ms. The check changes
  // nothing, and the answer below is still taken.
  EXPECT_TRUE(refresh.timed_out(t0 + 1100ms));
  refresh.took_answer(SlotMap({{0, 16383, node(7002)}}), t0 + 200ms);
  refresh.end();
  EXPECT_FALSE(refresh.is_current(request));
  // The follow-up is due one second after the answer that changed the map, 200 ms + 1000 ms, and
  // not after the refresh began.
  EXPECT_FALSE(refresh.follow_up_due(t0 + 1199ms));
  EXPECT_TRUE(refresh.follow_up_due(t0 + 1200ms));  // it changed: asked again
  // A true result uses up the follow-up, so this call has an effect and a caller must act on the
  // first true it gets.
  EXPECT_FALSE(refresh.follow_up_due(t0 + 5s));     // once
  EXPECT_EQ(refresh.count(), 2u);
}

TEST(CoreParts, LifecycleTellsEachWaiterOnce) {
  Lifecycle life;
  std::vector<std::string> heard;
  auto waiter = [&heard](std::string name) {
    return [&heard, name](Status outcome) {
      heard.push_back(name + (outcome ? ":ok" : ":" + outcome.error().message()));
    };
  };
  EXPECT_TRUE(life.start());
  EXPECT_FALSE(life.start());
  life.wait_connected(waiter("first"));
  life.became_connected();
  // The first call already told and dropped the waiter, so a repeat adds nothing to the log.
  life.became_connected();
  life.wait_connected(waiter("later"));  // told at once
  // The 2 is the number of answers to wait for. quit_answered() returns true just for the one that
  // completes them, so the closing step runs once even if another answer follows.
  life.begin_quit(waiter("quit"), 2);
  EXPECT_TRUE(life.closing());
  EXPECT_FALSE(life.quit_answered());
  EXPECT_TRUE(life.quit_answered());
  EXPECT_FALSE(life.quit_answered());
  EXPECT_TRUE(life.stop(Error{ErrorKind::Io, "gone"}));
  // The first stop wins: its error is kept, and the waiter that comes afterwards hears "gone", not
  // "again".
  EXPECT_FALSE(life.stop(Error{ErrorKind::Io, "again"}));
  life.quit_done();
  life.wait_connected(waiter("after"));
  EXPECT_EQ(heard,
            (std::vector<std::string>{"first:ok", "later:ok", "quit:ok", "after:IO Error: gone"}));

  // A client that stops before it ever connected must still tell its waiters, with the error that
  // stopped it.
  Lifecycle never;
  never.wait_connected(waiter("w"));
  never.stop(Error{ErrorKind::Io, "refused"});
  EXPECT_EQ(heard.back(), "w:IO Error: refused");
}

TEST(CoreParts, TopologyPolicies) {
  Config single;
  single.server = Centralized{node(7001)};
  Config cluster;
  cluster.server = Clustered{{node(7001), node(7002)}};
  Config empty;
  empty.server = Clustered{};
  Config sentinel;
  sentinel.server = Sentinel{};

  auto one = Topology::make(single);
  auto many = Topology::make(cluster);
  // first_node() has three outcomes: a node to connect to, success without a node when the map
  // must be found first, and an error when a cluster has no seeds.
  EXPECT_EQ(one->first_node().value()->port, 7001);
  EXPECT_FALSE(many->first_node().value().has_value());  // the map first
  EXPECT_FALSE(Topology::make(empty)->first_node().ok());
  // Behind sentinels: one node the driver asks them for, calls bounded by
  // 10 s unless a command timeout bounds them.
  auto behind = Topology::make(sentinel);
  ASSERT_TRUE(behind->first_node().ok());
  EXPECT_TRUE(behind->first_node().value().has_value());
  EXPECT_TRUE(behind->node_is_deployment());
  EXPECT_EQ(behind->call_deadline(Topology::Time{}), Topology::Time{} + 10s);
  sentinel.command_timeout = 500ms;
  EXPECT_FALSE(Topology::make(sentinel)->call_deadline(Topology::Time{}).has_value());

  struct Case {
    Topology const* topology;
    bool blocking, splits;
  };
  // A cluster splits a batch whether it blocks or not; a single server splits just the blocking
  // one.
  Case const cases[] = {{one.get(), false, false},
                        {one.get(), true, true},
                        {many.get(), false, true},
                        {many.get(), true, true}};
  for (Case const& c : cases) EXPECT_EQ(c.topology->splits_batch(c.blocking), c.splits);

  EXPECT_EQ(one->call_deadline(t0), std::nullopt);
  EXPECT_EQ(many->call_deadline(t0), t0 + Topology::kClusterWait);
  EXPECT_TRUE(one->node_is_deployment());
  EXPECT_FALSE(many->node_is_deployment());
  EXPECT_EQ(one->slot_map(), nullptr);
  ASSERT_NE(many->slot_map(), nullptr);

  // A cluster routes by slot, by an ASK target, and keyless calls to any
  // open node while slot 0 has no owner.
  NodeTable nodes;
  SlotMapState& map = *many->slot_map();
  // Only slots 100 to 200 have an owner, which leaves slot 5 as a gap and slot 0 unowned for the
  // keyless case.
  map.take(SlotMap({{100, 200, node(7002)}}), 0);
  Request keyed;
  keyed.slot = 150;
  // The table started empty, so route() itself has added 7002. An id it returns says which node to
  // use, not that the node is connected.
  EXPECT_EQ(nodes[*many->route(keyed, nodes).id].node.port, 7002);
  Request gap;
  gap.slot = 5;
  // No owner gives an empty id, which callers must check before they index the table.
  EXPECT_FALSE(many->route(gap, nodes).id.has_value());
  Request asked;
  asked.slot = 150;
  asked.route.target = "127.0.0.1:7009";
  // The target outranks the slot, whose owner by the map is 7002.
  EXPECT_EQ(nodes[*many->route(asked, nodes).id].node.port, 7009);
  Request keyless;
  EXPECT_FALSE(many->route(keyless, nodes).id.has_value());
  nodes.opened(nodes.id_for(node(7002)), t0);
  // 7009 is in the table as well by now, but it was not opened, so it is passed over.
  EXPECT_EQ(nodes[*many->route(keyless, nodes).id].node.port, 7002);
  EXPECT_TRUE(many->route(keyless, nodes).connect_on_demand);
  EXPECT_FALSE(one->route(keyless, nodes).connect_on_demand);

  // A MOVED newer than the refresh's start survives its answer.
  std::uint64_t const asked_at = map.stamp();
  map.moved(150, node(7003));
  // The stamp was read before the MOVED, so for slot 150 this answer is the older news and 7003
  // stays. Slot 151 had no such change and follows the answer.
  map.take(SlotMap({{100, 200, node(7002)}}), asked_at);
  EXPECT_EQ(map.slots().owner(150)->port, 7003);
  EXPECT_EQ(map.slots().owner(151)->port, 7002);
  // Masters are 7002 and 7003, seeds 7001 and 7002: a node that is both is listed twice.
  EXPECT_EQ(map.candidates().size(), 4u);  // two masters, two seeds
}

}  // namespace
}  // namespace kesta::redis
