#include "redis/cluster/router_core.hpp"

#include <algorithm>
#include <utility>

#include "redis/cluster/discovery.hpp"
#include "redis/cluster/redirect.hpp"
#include "redis/command.hpp"
#include "redis/connection/client_events.hpp"

namespace kesta::redis {

namespace {

Error router_gone() { return Error{ErrorKind::Unknown, std::string(details::kRouterGone)}; }

using EventType = ClientEvent::Type;

ClientEvent node_event(EventType type, std::string const& address) {
  ClientEvent event;
  event.type = type;
  event.address = address;
  return event;
}

ClientEvent reconnecting_event(std::string const& address, unsigned attempt,
                               RouterCore::Clock::duration delay) {
  ClientEvent event = node_event(EventType::Reconnecting, address);
  event.attempt = attempt;
  event.delay = std::chrono::ceil<std::chrono::milliseconds>(delay);
  return event;
}

RequestPtr internal_request(Command const& command, Request::Purpose purpose) {
  auto request = std::make_shared<Request>();
  command.encode_to(request->commands);
  request->retryable = false;
  request->purpose = purpose;
  // Answered to the router, which drops this handler unused.
  request->done = [](Result<std::vector<Value>>) {};
  return request;
}

}  // namespace

RouterCore::RouterCore(Config const& config, std::uint32_t seed)
    : config_(config),
      clustered_(std::holds_alternative<Clustered>(config.server)),
      random_(seed),
      slot_stamp_(kSlotCount, 0) {
  if (auto const* clustered = std::get_if<Clustered>(&config_.server)) seeds_ = clustered->nodes;
}

// ---- nodes ----

NodeId RouterCore::id_for(Node const& node) {
  std::string address = node_address(node);
  auto found = ids_.find(address);
  if (found != ids_.end()) return found->second;
  auto const id = static_cast<NodeId>(nodes_.size());
  NodeState state;
  state.node = node;
  state.address = address;
  nodes_.push_back(std::move(state));
  ids_.emplace(std::move(address), id);
  return id;
}

bool RouterCore::any_open() const noexcept {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [](NodeState const& n) { return n.state == State::Open; });
}

void RouterCore::connect(NodeId id) {
  NodeState& node = nodes_[id];
  node.state = State::Connecting;
  node.awaited = false;
  actions_.push_back({Action::Kind::Connect, id, node.node, nullptr, {}});
}

std::chrono::milliseconds RouterCore::backoff() {
  ReconnectPolicy const& policy = config_.reconnect;
  if (policy.max_delay) {
    // Before attempt n (from 0): uniform in [delay, min(max_delay, delay * 2^n)].
    unsigned const attempt = std::max(reconnect_failures_, silent_rounds_);
    long const low = policy.delay.count();
    long high = policy.max_delay->count();
    if (attempt < 31 && (low << attempt) < high) high = low << attempt;
    std::uniform_int_distribution<long> wait(low, std::max(low, high));
    return std::chrono::milliseconds(wait(random_));
  }
  std::uniform_int_distribution<long> jitter(0, policy.max_jitter.count());
  return policy.delay + std::chrono::milliseconds(jitter(random_));
}

// 10, 20, 40 ... 320 ms: a failover takes about a second.
std::chrono::milliseconds RouterCore::transient_backoff(unsigned tries) const {
  return std::chrono::milliseconds(10 << std::min(tries, 5u));
}

// ---- lifecycle ----

void RouterCore::start(Time now) {
  if (started_ || stopped_) return;
  started_ = true;
  if (clustered_) {
    if (seeds_.empty()) {
      stop(Error{ErrorKind::Config, "The cluster node list is empty."});
      return;
    }
    want_refresh(now);
    return;
  }
  if (auto const* single = std::get_if<Centralized>(&config_.server)) {
    connect(id_for(single->node));
    return;
  }
  stop(Error{ErrorKind::Config, "Sentinel deployments are not supported."});
}

void RouterCore::wait_connected(Waiter done) {
  if (stopped_) {
    done(Status(*stop_error_));
  } else if (ever_connected_) {
    done(Status(Done{}));
  } else {
    waiters_.push_back(std::move(done));
  }
}

void RouterCore::became_connected() {
  connected_ = true;
  if (ever_connected_) return;
  ever_connected_ = true;
  std::vector<Waiter> waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter& waiter : waiters) waiter(Status(Done{}));
}

void RouterCore::close() { stop(router_gone()); }

void RouterCore::stop(Error why) {
  if (stopped_) return;
  stopped_ = true;
  connected_ = false;
  stop_error_ = why;
  // After quit() the stop carries no error.
  if (ever_connected_) {
    report(config_.observer, [&] {
      ClientEvent event;
      event.type = EventType::Stop;
      if (!quitting_) event.error = why;
      return event;
    });
  }
  std::vector<Waiter> waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter& waiter : waiters) waiter(Status(why));
  fail_waiting(why);
  for (NodeState& node : nodes_) node.state = State::Closed;
  actions_.push_back({Action::Kind::Stop, 0, {}, nullptr, {}});
}

void RouterCore::fail_waiting(Error const& why) {
  std::deque<RequestPtr> waiting = std::move(pending_);
  pending_.clear();
  for (RequestPtr& request : waiting) request->finish(why);
  std::vector<Delayed> delayed = std::move(delayed_);
  delayed_.clear();
  for (Delayed& entry : delayed) entry.request->finish(why);
}

void RouterCore::quit(Waiter done, Time now) {
  (void)now;
  if (stopped_ || quitting_) {
    done(Status(router_gone()));
    return;
  }
  std::vector<NodeId> open;
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    if (nodes_[id].state == State::Open) open.push_back(id);
  }
  if (!connected_ || open.empty()) {
    quitting_ = true;
    stop(router_gone());
    done(Status(Done{}));
    return;
  }
  quitting_ = true;
  quit_done_.push_back(std::move(done));
  fail_waiting(router_gone());
  quit_remaining_ = open.size();
  for (NodeId id : open) {
    // The reply text is not passed on; a connection that drops instead of
    // answering is closed all the same.
    actions_.push_back({Action::Kind::Send,
                        id,
                        {},
                        internal_request(Command("QUIT"), Request::Purpose::Quit),
                        {}});
  }
}

void RouterCore::quit_step() {
  if (quit_remaining_ == 0 || --quit_remaining_ > 0) return;
  stop(router_gone());
  std::vector<Waiter> done = std::move(quit_done_);
  quit_done_.clear();
  for (Waiter& waiter : done) waiter(Status(Done{}));
}

// ---- requests ----

void RouterCore::submit(RequestPtr request, Time now) {
  if (clustered_ && !request->deadline) request->deadline = now + kClusterWait;
  dispatch(std::move(request), now);
}

void RouterCore::park(RequestPtr request) {
  if (request->deadline) pending_earliest_ = std::min(pending_earliest_, *request->deadline);
  pending_.push_back(std::move(request));
}

Error RouterCore::unserved(Request const& request) const {
  std::string where = request.target ? *request.target
                      : request.slot ? "slot " + std::to_string(*request.slot)
                                     : std::string("keyless commands");
  Error error{ErrorKind::Cluster, "No connection serves " + where + "."};
  // The node the map names for it, when there is one.
  if (request.target) {
    error.address = *request.target;
  } else if (Node const* owner = request.slot ? slots_.owner(*request.slot) : nullptr) {
    error.address = node_address(*owner);
  }
  return error;
}

void RouterCore::dispatch(RequestPtr request, Time now) {
  if (!request->open()) return;  // its time limit ran out while it waited
  if (request->batch && request->batch->outcome_unknown) {
    request->finish(outcome_unknown());
    return;
  }
  if (stopped_ || quitting_) {
    request->finish(stop_error_ ? *stop_error_ : router_gone());
    return;
  }
  if (!clustered_) {
    if (!nodes_.empty() && nodes_[0].state == State::Open) {
      send(0, std::move(request), now);
    } else {
      park(std::move(request));
    }
    return;
  }
  if (!have_refreshed_) {
    park(std::move(request));
    return;
  }
  std::optional<NodeId> id;
  if (request->target) {
    id = id_for_address(*request->target);
  } else {
    id = owner_id(request->slot ? *request->slot : 0);
  }
  if (!id && !request->slot && !request->target) {
    // Keyless, and slot 0 has no master: any open node serves.
    for (NodeId n = 0; n < nodes_.size(); ++n) {
      if (nodes_[n].state == State::Open) {
        id = n;
        break;
      }
    }
  }
  if (!id) {
    // A gap in the map: a refresh may fill it.
    park(std::move(request));
    want_refresh(now);
    return;
  }
  NodeState& node = nodes_[*id];
  switch (node.state) {
    case State::Open:
      // Not written to a node that says nothing: it waits, unwritten, for
      // the node to answer again or for the map to name another owner.
      if (!node.silent) {
        send(*id, std::move(request), now);
        return;
      }
      break;
    case State::Closed:
      connect(*id);  // on demand: a redirection's target, or an owner lost
      break;
    case State::Down:
      if (now >= node.retry_at) {
        connect(*id);
      } else {
        node.awaited = true;  // timer() tries it again for this call
      }
      break;
    case State::Connecting:
      break;
  }
  park(std::move(request));
}

std::optional<NodeId> RouterCore::owner_id(std::uint16_t slot) {
  std::optional<std::size_t> const index = slots_.owner_index(slot);
  if (!index) return std::nullopt;
  while (master_ids_.size() <= *index) {
    master_ids_.push_back(id_for(slots_.masters()[master_ids_.size()]));
  }
  return master_ids_[*index];
}

NodeId RouterCore::id_for_address(std::string const& address) {
  auto found = ids_.find(address);
  if (found != ids_.end()) return found->second;
  // Redirections name "host:port"; the port follows the last colon.
  std::size_t const colon = address.rfind(':');
  Node node{std::make_shared<const std::string>(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)))};
  return id_for(node);
}

void RouterCore::send(NodeId id, RequestPtr request, Time now) {
  NodeState& node = nodes_[id];
  if (request->blocking) {
    ++node.blocking;
  } else {
    if (node.unanswered == 0) node.progress_at = now;
    ++node.unanswered;
  }
  request->sent_to = id;
  actions_.push_back({Action::Kind::Send, id, {}, std::move(request), {}});
}

void RouterCore::flush_pending(Time now) {
  if (pending_.empty()) return;
  std::deque<RequestPtr> waiting = std::move(pending_);
  pending_.clear();
  pending_earliest_ = Time::max();
  for (NodeState& node : nodes_) node.awaited = false;
  for (RequestPtr& request : waiting) dispatch(std::move(request), now);
}

void RouterCore::answered(NodeId id, RequestPtr request, Time now) {
  NodeState& node = nodes_[id];
  if (request->blocking) {
    if (node.blocking > 0) --node.blocking;
  } else if (node.unanswered > 0) {
    --node.unanswered;
  }
  node.progress_at = now;
  silent_rounds_ = 0;
  if (node.silent) {
    node.silent = false;
    flush_pending(now);  // what waited for it goes now
  }
  if (node.retiring && node.unanswered == 0 && node.blocking == 0 && node.state == State::Open) {
    node.retiring = false;
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
  }
  if (request->asking) {
    // The ASKING reply; the redirection is good for this attempt only.
    request->replies.erase(request->replies.begin());
    request->asking = false;
    request->target.reset();
  }
  switch (request->purpose) {
    case Request::Purpose::Quit:
      quit_step();
      return;
    case Request::Purpose::Refresh:
      if (request == refresh_request_ && !request->replies.empty()) {
        refresh_answered(request->replies.front(), id, now);
      }
      return;
    case Request::Purpose::Call:
      break;
  }
  if (clustered_ && follow_reply(id, request, now)) return;
  // A refusal of the cluster kind says which node gave it.
  if (request->command_count == 1 && request->replies.size() == 1 &&
      request->replies[0].is_error()) {
    Error refused = server_error(request->replies[0].bytes);
    if (refused.kind == ErrorKind::Cluster) {
      refused.address = node.address;
      request->finish(std::move(refused));
      return;
    }
  }
  request->finish(std::move(request->replies));
}

// True when the request goes again (now or later).
bool RouterCore::follow_reply(NodeId from, RequestPtr& request, Time now) {
  if (request->command_count != 1 || request->replies.size() != 1 ||
      !request->replies[0].is_error())
    return false;
  std::string const& text = request->replies[0].bytes;
  if (auto redirect = parse_redirect(text)) {
    if (request->redirections >= config_.max_redirections) return false;
    ++request->redirections;
    // An empty host is the host of the node that answered.
    Node node{redirect->host.empty() ? nodes_[from].node.host
                                     : std::make_shared<const std::string>(redirect->host),
              redirect->port};
    // The server refused to run it: this write does not count.
    if (request->attempts > 0) --request->attempts;
    request->replies.clear();
    if (redirect->kind == Redirect::Kind::Moved) {
      slots_.assign(redirect->slot, node);
      slot_stamp_[redirect->slot] = ++stamp_;
      nodes_[id_for(node)].master = true;
      request->target.reset();
      want_refresh(now);
    } else {
      request->target = node_address(node);
      request->asking = true;
    }
    dispatch(std::move(request), now);
    return true;
  }
  if (is_transient_cluster_error(text) && request->deadline) {
    Time const at = now + transient_backoff(request->transient_tries);
    if (at >= *request->deadline) return false;
    bool const down = text.starts_with("CLUSTERDOWN");  // before `text` goes with the reply
    ++request->transient_tries;
    if (request->attempts > 0) --request->attempts;
    request->replies.clear();
    if (down) want_refresh(now);
    delayed_.push_back({at, std::move(request)});
    return true;
  }
  return false;
}

void RouterCore::lost(NodeId id, Error const& why, Multiplexer::Unanswered unanswered, Time now) {
  auto& [written, waiting] = unanswered;
  if (stopped_) {
    for (RequestPtr& request : written) request->finish(*stop_error_);
    for (RequestPtr& request : waiting) request->finish(*stop_error_);
    return;
  }
  // A written command that changes data is never written again behind the
  // caller's back: the server may have run it. Reads go again, ahead of
  // everything submitted since, until their attempts are used up; commands
  // never written go as they are.
  std::vector<RequestPtr> again;
  bool const malformed_reply = why.kind == ErrorKind::Protocol;
  Error unknown = outcome_unknown();
  unknown.address = why.address;
  bool first = true;
  auto internal = [&](RequestPtr const& request) {
    if (request->purpose == Request::Purpose::Quit) {
      quit_step();
      return true;
    }
    if (request->purpose == Request::Purpose::Refresh) {
      if (request == refresh_request_) refresh_done(now);
      return true;
    }
    return false;
  };
  for (RequestPtr& request : written) {
    bool const was_first = std::exchange(first, false);
    if (internal(request) || !request->open()) continue;
    if (was_first && malformed_reply) {
      request->finish(why);  // its reply is the one that broke the stream
    } else if (!request->retryable) {
      request->finish(why);
    } else if (!request->read_only) {
      if (request->batch) request->batch->outcome_unknown = true;
      request->finish(unknown);
    } else if (request->attempts >= config_.max_attempts_per_command) {
      request->finish(why);
    } else {
      again.push_back(std::move(request));
    }
  }
  for (RequestPtr& request : waiting) {
    if (!internal(request) && request->open()) again.push_back(std::move(request));
  }
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    RequestPtr& request = *it;
    request->asking = false;
    request->target.reset();
    request->replies.clear();
    if (request->deadline) pending_earliest_ = std::min(pending_earliest_, *request->deadline);
    pending_.push_front(std::move(request));
  }
  if (stopped_) return;
  bool const was_master = nodes_[id].master;
  // A node closed because the map no longer lists it as a master was not lost.
  if (!quitting_ && (!clustered_ || was_master)) {
    report(config_.observer, [&] {
      ClientEvent event = node_event(EventType::Disconnect, nodes_[id].address);
      event.error = why;
      return event;
    });
  }
  node_gone(id, now);
  if (quitting_) return;
  if (!clustered_) {
    connected_ = false;
    if (config_.reconnect.max_attempts == 0) {
      stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)});
      return;
    }
    schedule_reconnect(now);
    return;
  }
  if (was_master) want_refresh(now);
  flush_pending(now);
}

void RouterCore::node_gone(NodeId id, Time now) {
  NodeState& node = nodes_[id];
  node.silent = false;
  node.unanswered = 0;
  node.blocking = 0;
  mark_down(node, now);
}

// Not again at once: a node that just went away refuses for a while, and
// one that keeps refusing is tried less and less often.
void RouterCore::mark_down(NodeState& node, Time now) {
  node.state = State::Down;
  auto const slower = std::chrono::milliseconds(100) * std::min(node.failures, 10u);
  node.retry_at = now + backoff() + slower;
  // A master of a cluster is tried again once that wait is over.
  if (clustered_ && node.master && ever_connected_ && !quitting_) {
    report(config_.observer, [&] {
      return reconnecting_event(node.address, node.failures + 1, node.retry_at - now);
    });
  }
}

void RouterCore::schedule_reconnect(Time now) {
  reconnect_at_ = now + backoff();
  report(config_.observer, [&] {
    return reconnecting_event(nodes_[0].address, reconnect_failures_ + 1, *reconnect_at_ - now);
  });
}

void RouterCore::opened(NodeId id, Time now) {
  if (stopped_) return;
  NodeState& node = nodes_[id];
  node.state = State::Open;
  node.silent = false;
  node.failures = 0;
  node.progress_at = now;
  node.unanswered = 0;
  node.blocking = 0;
  silent_rounds_ = 0;
  reconnect_failures_ = 0;
  if (quitting_) {
    actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
    return;
  }
  report(config_.observer, [&] { return node_event(EventType::Connect, node.address); });
  if (!clustered_) {
    became_connected();
  } else if (!ever_connected_ && first_connects_ > 0 && --first_connects_ == 0) {
    became_connected();
  }
  flush_pending(now);
}

void RouterCore::open_failed(NodeId id, Error const& why, Time now) {
  if (stopped_) return;
  NodeState& node = nodes_[id];
  ++node.failures;
  mark_down(node, now);
  if (!ever_connected_ && config_.fail_fast) {
    stop(why);
    return;
  }
  if (quitting_) return;
  if (!clustered_) {
    if (++reconnect_failures_ >= config_.reconnect.max_attempts &&
        config_.reconnect.max_attempts != ReconnectPolicy::kUnlimited) {
      stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)});
      return;
    }
    schedule_reconnect(now);
    return;
  }
  // The map may have moved on: its slots may be served elsewhere now.
  if (node.master) want_refresh(now);
}

// ---- the slot map ----

void RouterCore::want_refresh(Time now) {
  if (!clustered_ || stopped_ || quitting_) return;
  refresh_wanted_ = true;
  maybe_refresh(now);
}

void RouterCore::maybe_refresh(Time now) {
  if (!refresh_wanted_ || refreshing_ || stopped_ || quitting_) return;
  if (have_refreshed_ && now < refresh_started_ + kRefreshSpacing) return;  // timer() comes back
  refresh_wanted_ = false;
  refreshing_ = true;
  refresh_started_ = now;
  refresh_stamp_ = stamp_;
  ++refreshes_;
  // Ask the open node that answered last; with none, probe the known
  // masters and the seeds on connections of their own.
  // The node that refused the last one goes last.
  auto rank = [&](NodeId id) {
    return std::pair(refresh_refused_by_ != id, nodes_[id].progress_at);
  };
  std::optional<NodeId> best;
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    NodeState const& node = nodes_[id];
    if (node.state != State::Open) continue;
    bool const quiet = node.unanswered > 0 && now - node.progress_at >= kSilentRefresh;
    if (quiet) continue;
    if (!best || rank(id) > rank(*best)) best = id;
  }
  if (best) {
    refresh_node_ = *best;
    refresh_request_ = internal_request(Command("CLUSTER").arg("SLOTS"), Request::Purpose::Refresh);
    refresh_deadline_ = now + kSilentRefresh;
    send(*best, refresh_request_, now);
    return;
  }
  refresh_request_.reset();
  refresh_deadline_ = Time::max();
  Action discover{Action::Kind::Discover, 0, {}, nullptr, {}};
  for (Node const& master : slots_.masters()) discover.nodes.push_back(master);
  for (Node const& seed : seeds_) discover.nodes.push_back(seed);
  actions_.push_back(std::move(discover));
}

void RouterCore::refresh_done(Time now) {
  refreshing_ = false;
  refresh_request_.reset();
  maybe_refresh(now);
}

void RouterCore::refresh_answered(Value const& reply, NodeId from, Time now) {
  refresh_request_.reset();
  std::optional<Result<std::vector<SlotRange>>> ranges;
  if (!reply.is_error()) ranges = parse_cluster_slots(reply, nodes_[from].node);
  if (ranges && *ranges && !ranges->value().empty()) {
    refresh_refused_by_.reset();
    take_map(ranges->value(), now);
  } else {
    refresh_refused_by_ = from;
    want_refresh(now);  // after the spacing, from another node
  }
  refreshing_ = false;
  maybe_refresh(now);
}

void RouterCore::discovered(std::vector<SlotRange> const& ranges, std::optional<Node> kept,
                            Time now) {
  if (stopped_) return;
  refreshing_ = false;
  silent_rounds_ = 0;
  if (ranges.empty()) {
    discovery_failed(Error{ErrorKind::Cluster, "The cluster serves no slots."}, now);
    return;
  }
  if (kept) {
    NodeId const id = id_for(*kept);
    nodes_[id].state = State::Open;
    nodes_[id].progress_at = now;
    report(config_.observer, [&] { return node_event(EventType::Connect, nodes_[id].address); });
  }
  take_map(ranges, now);
  maybe_refresh(now);
}

void RouterCore::discovery_failed(Error const& why, Time now) {
  if (stopped_) return;
  refreshing_ = false;
  if (!ever_connected_ && config_.fail_fast) {
    stop(why);
    return;
  }
  // Only a probe of every known node failing counts: a cluster that lost
  // one master is a cluster that changes, not one that is gone.
  if (!any_open() && ++silent_rounds_ >= config_.reconnect.max_attempts &&
      config_.reconnect.max_attempts != ReconnectPolicy::kUnlimited) {
    stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)});
    return;
  }
  refresh_wanted_ = true;
  reconnect_at_ = now + backoff();
}

void RouterCore::take_map(std::vector<SlotRange> const& ranges, Time now) {
  SlotMap fresh(ranges);
  // Compared with the last answer, not with the map that redirections
  // changed since: while answers differ, slots are still moving.
  bool const changed = have_refreshed_ && !fresh.same_owners(last_answer_);
  follow_up_at_ = changed ? now + kFollowUpRefresh : Time::max();
  last_answer_ = fresh;
  // A MOVED that came after this refresh was asked for is newer than it.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (slot_stamp_[slot] <= refresh_stamp_) continue;
    if (Node const* owner = slots_.owner(static_cast<std::uint16_t>(slot))) {
      fresh.assign(static_cast<std::uint16_t>(slot), *owner);
    }
  }
  slots_ = std::move(fresh);
  master_ids_.clear();
  have_refreshed_ = true;
  if (changed) {
    report(config_.observer, [&] {
      ClientEvent event;
      event.type = EventType::Topology;
      event.masters = slots_.masters().size();
      return event;
    });
  }
  std::vector<bool> listed(nodes_.size(), false);
  for (Node const& master : slots_.masters()) {
    NodeId const id = id_for(master);
    listed.resize(nodes_.size(), false);
    listed[id] = true;
  }
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    NodeState& node = nodes_[id];
    bool const now_master = id < listed.size() && listed[id];
    if (node.master && !now_master && node.state == State::Open) {
      // No longer a master (failed over, or removed): once its last calls
      // are answered, or at once when it says nothing (its written reads go
      // to the new owners, its written writes fail as lost).
      bool const idle = node.unanswered == 0 && node.blocking == 0;
      if (idle || now - node.progress_at >= kSilentRefresh) {
        actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
      } else {
        node.retiring = true;
      }
    }
    if (now_master) node.retiring = false;
    node.master = now_master;
    if (now_master && node.state == State::Closed) {
      connect(id);
      if (!ever_connected_) ++first_connects_;
    } else if (now_master && node.state == State::Down && now >= node.retry_at) {
      connect(id);
    }
  }
  if (!ever_connected_ && first_connects_ == 0) became_connected();
  flush_pending(now);
}

// ---- time ----

void RouterCore::check_silence(Time now) {
  if (!clustered_) return;
  bool silent = false;
  bool answering = false;
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    NodeState& node = nodes_[id];
    if (node.state != State::Open) continue;
    if (node.unanswered > 0 && node.blocking == 0 && now - node.progress_at >= kSilentRefresh) {
      node.silent = true;
      if (node.retiring) {
        node.retiring = false;
        actions_.push_back({Action::Kind::Close, id, {}, nullptr, {}});
        continue;
      }
      silent = true;
    } else {
      answering = true;
    }
  }
  if (silent && answering && !refreshing_ && now >= refresh_started_ + kSilentRefresh)
    want_refresh(now);
}

void RouterCore::timer(Time now) {
  if (stopped_) return;
  if (refreshing_ && refresh_request_ && now >= refresh_deadline_) {
    // Its node says nothing: ask another, the reply is dropped if it comes.
    refresh_done(now);
    refresh_wanted_ = true;
  }
  if (now >= follow_up_at_) {
    follow_up_at_ = Time::max();
    want_refresh(now);
  }
  if (reconnect_at_ && now >= *reconnect_at_) {
    reconnect_at_.reset();
    if (!clustered_) {
      connect(0);
    } else {
      maybe_refresh(now);
    }
  }
  if (!delayed_.empty()) {
    std::vector<Delayed> due;
    std::erase_if(delayed_, [&](Delayed& entry) {
      if (entry.at > now) return false;
      due.push_back(std::move(entry));
      return true;
    });
    for (Delayed& entry : due) dispatch(std::move(entry.request), now);
  }
  // Calls out of time fail; the others look for their node again (a node
  // that went down may be tried again by now).
  bool retry_due = false;
  for (NodeState const& node : nodes_) {
    if (node.state == State::Down && node.awaited && now >= node.retry_at) retry_due = true;
  }
  if (!pending_.empty() && (retry_due || now >= pending_earliest_)) {
    std::deque<RequestPtr> waiting = std::move(pending_);
    pending_.clear();
    pending_earliest_ = Time::max();
    // Awaited again only by the calls that still route to them.
    for (NodeState& node : nodes_) node.awaited = false;
    for (RequestPtr& request : waiting) {
      if (!request->open()) continue;
      if (request->deadline && now >= *request->deadline) {
        request->finish(unserved(*request));
        continue;
      }
      dispatch(std::move(request), now);
    }
  }
  check_silence(now);
  maybe_refresh(now);
}

RouterCore::Time RouterCore::next_wake() const noexcept {
  if (stopped_) return Time::max();
  Time wake = Time::max();
  auto sooner = [&](Time at) { wake = std::min(wake, at); };
  if (reconnect_at_) sooner(*reconnect_at_);
  sooner(follow_up_at_);
  for (Delayed const& entry : delayed_) sooner(entry.at);
  if (refreshing_ && refresh_request_) sooner(refresh_deadline_);
  if (refresh_wanted_ && !refreshing_) sooner(refresh_started_ + kRefreshSpacing);
  if (clustered_ && !pending_.empty()) {
    // Deadlines, and down nodes that may be tried again.
    sooner(pending_earliest_);
    for (NodeState const& node : nodes_) {
      if (node.state == State::Down && node.awaited) sooner(node.retry_at);
    }
  }
  if (clustered_) {
    // When a node turns silent, and while one is and others answer, the
    // next periodic refresh. A silent node alone asks for nothing.
    bool silent = false;
    bool answering = false;
    for (NodeState const& node : nodes_) {
      if (node.state != State::Open) continue;
      bool const waiting = node.unanswered > 0 && node.blocking == 0;
      if (waiting && !node.silent) sooner(node.progress_at + kSilentRefresh);
      if (waiting && node.silent) {
        silent = true;
      } else {
        answering = true;
      }
    }
    if (silent && answering && !refreshing_) sooner(refresh_started_ + kSilentRefresh);
  }
  return wake;
}

}  // namespace kesta::redis
