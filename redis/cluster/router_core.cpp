#include "redis/cluster/router_core.hpp"

#include <algorithm>
#include <utility>

#include "redis/cluster/retry_rules.hpp"
#include "redis/cluster/slots_reply.hpp"
#include "redis/command.hpp"
#include "redis/wire/client_events.hpp"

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
                               RouterCore::Clock::duration delay, Error const& cause) {
  ClientEvent event = node_event(EventType::Reconnecting, address);
  event.attempt = attempt;
  event.delay = std::chrono::ceil<std::chrono::milliseconds>(delay);
  event.cause = cause;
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
      topology_(Topology::make(config_)),
      map_(topology_->slot_map()),
      sentinel_(std::holds_alternative<Sentinel>(config_.server)),
      sentinel_master_(sentinel_ &&
                       std::get<Sentinel>(config_.server).role == SentinelRole::Master),
      backoff_(config_.reconnect, seed),
      rounds_(config_.reconnect) {}

SlotMap const& RouterCore::slots() const noexcept {
  static SlotMap const none;
  return map_ ? map_->slots() : none;
}

SlotOwner RouterCore::slot_owner(std::uint16_t slot) const {
  if (!map_) return {};
  return map_->owner_seen_elsewhere(slot);
}

void RouterCore::connect(NodeId id) {
  nodes_.connecting(id);
  bool const replica = config_.read_from_replicas && !nodes_[id].master;
  actions_.push_back(action::Connect{id, nodes_[id].node, ConnectionRole::Command, replica});
}

std::chrono::milliseconds RouterCore::next_backoff() { return backoff_.next(rounds_.rounds()); }

// ---- lifecycle ----

void RouterCore::start(Time now) {
  if (!life_.start()) return;
  start_over(now);
}

// The first connection, or the map asked for; again after the deployment
// was lost.
void RouterCore::start_over(Time now) {
  Result<std::optional<Node>> first = topology_->first_node();
  if (!first) {
    stop(std::move(first).error());
  } else if (first.value()) {
    connect(nodes_.id_for(*first.value()));
  } else {
    want_refresh(now);
  }
}

void RouterCore::wait_connected(Waiter done) { life_.wait_connected(std::move(done)); }

void RouterCore::close() { stop(router_gone()); }

void RouterCore::stop(Error why, std::optional<Error> cause) {
  if (life_.stopped()) return;
  // After quit() the stop carries no error.
  if (life_.ever_connected()) {
    report(config_.observer, [&] {
      ClientEvent event;
      event.type = EventType::Stop;
      if (!life_.quitting()) event.error = why;
      event.cause = std::move(cause);
      return event;
    });
  }
  life_.stop(why);
  queues_.fail_all(why);
  nodes_.close_all();
  actions_.push_back(action::Stop{});
}

void RouterCore::quit(Waiter done, Time) {
  if (life_.closing()) {
    done(Status(router_gone()));
    return;
  }
  std::vector<NodeId> const open = nodes_.open_ids();
  if (!life_.connected() || open.empty()) {
    life_.mark_quitting();
    stop(router_gone());
    done(Status(Done{}));
    return;
  }
  life_.begin_quit(std::move(done), open.size());
  queues_.fail_all(router_gone());
  for (NodeId id : open) {
    // The reply text is not passed on; a connection that drops instead of
    // answering is closed all the same.
    actions_.push_back(action::Send{id, internal_request(Command("QUIT"), Request::Purpose::Quit)});
  }
}

void RouterCore::quit_step() {
  if (!life_.quit_answered()) return;
  stop(router_gone());
  life_.quit_done();
}

// ---- requests ----

void RouterCore::submit(RequestPtr request, Time now) {
  if (!request->route.deadline) request->route.deadline = topology_->call_deadline(now);
  // Off by default. A call that runs out of time is answered with the
  // timeout; a blocking read waits its own block time first, and a block of
  // 0 is forever.
  if (config_.command_timeout.count() > 0 &&
      !(request->blocking && request->block_time.count() == 0)) {
    auto const limit = config_.command_timeout +
                       (request->blocking ? request->block_time : std::chrono::milliseconds(0));
    actions_.push_back(action::StartDeadline{request, limit});
  }
  dispatch(std::move(request), now);
}

Error RouterCore::unserved(Request const& request) const {
  if (sentinel_) {
    return Error{ErrorKind::Sentinel, std::string(sentinel_master_ ? "No master" : "No replica") +
                                          " served the call within 10 s."};
  }
  std::string where = request.route.target ? *request.route.target
                      : request.slot       ? "slot " + std::to_string(*request.slot)
                                           : std::string("keyless commands");
  Error error{ErrorKind::Cluster, "No connection serves " + where + "."};
  // The node the map names for it, when there is one.
  if (request.route.target) {
    error.address = *request.route.target;
  } else if (Node const* owner = request.slot ? slots().owner(*request.slot) : nullptr) {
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
  if (life_.closing()) {
    request->finish(life_.stop_error() ? *life_.stop_error() : router_gone());
    return;
  }
  if (map_ && !refresh_.have_map()) {
    queues_.park(std::move(request));
    return;
  }
  Topology::Routed const route = topology_->route(*request, nodes_, now);
  if (!route.id) {
    // A gap in the map: a refresh may fill it.
    queues_.park(std::move(request));
    want_refresh(now);
    return;
  }
  NodeTable::Link& link = nodes_[*route.id].link();
  switch (link.state) {
    case NodeTable::State::Open:
      // Not written to a node that says nothing: it waits, unwritten, for
      // the node to answer again or for the map to name another owner.
      // Nor to a demoted master being left (behind sentinels).
      if (!link.silent && !(link.retiring && sentinel_)) {
        send(*route.id, std::move(request), now);
        return;
      }
      break;
    case NodeTable::State::Closed:
      // A redirection's target, or an owner lost.
      if (route.connect_on_demand) connect(*route.id);
      break;
    case NodeTable::State::Down:
      if (!route.connect_on_demand) break;
      if (now >= link.retry_at) {
        connect(*route.id);
      } else {
        link.awaited = true;  // timer() tries it again for this call
      }
      break;
    case NodeTable::State::Connecting:
      break;
  }
  queues_.park(std::move(request));
}

void RouterCore::send(NodeId id, RequestPtr request, Time now) {
  nodes_.sent(id, request->blocking, now);
  request->sent_to = id;
  actions_.push_back(action::Send{id, std::move(request)});
}

void RouterCore::redispatch_pending(Time now, bool expire) {
  if (!queues_.has_pending()) return;
  std::deque<RequestPtr> waiting = queues_.take_pending();
  // Awaited again only by the calls that still route to them.
  nodes_.clear_awaited();
  for (RequestPtr& request : waiting) {
    if (expire && request->open() && request->route.deadline && now >= *request->route.deadline) {
      request->finish(unserved(*request));
      continue;
    }
    dispatch(std::move(request), now);
  }
}

void RouterCore::answered(NodeId id, RequestPtr request, Time now) {
  bool const was_silent = nodes_.answered(id, request->blocking, now);
  rounds_.reset();
  if (was_silent) redispatch_pending(now, false);  // what waited for it goes now
  NodeTable::Link& link = nodes_[id].link();
  if (link.retiring && link.idle() && link.open()) {
    link.retiring = sentinel_;  // behind sentinels, nothing is sent until it reconnects
    actions_.push_back(action::Close{id});
  }
  if (request->asking) {
    // The ASKING reply; the redirection is good for this attempt only.
    request->replies.erase(request->replies.begin());
    request->asking = false;
    request->route.target.reset();
  }
  switch (request->purpose) {
    case Request::Purpose::Quit:
      quit_step();
      return;
    case Request::Purpose::Refresh:
      if (refresh_.is_current(request) && !request->replies.empty()) {
        refresh_answered(request->replies.front(), id, now);
      }
      return;
    case Request::Purpose::Call:
      break;
  }
  if (map_ && follow_reply(id, request, now)) return;
  if (sentinel_master_ && refused_as_replica(id, request)) return;
  // A refusal of the cluster kind says which node gave it.
  if (request->command_count == 1 && request->replies.size() == 1 &&
      request->replies[0].is_error()) {
    Error refused = server_error(request->replies[0].bytes);
    if (refused.kind == ErrorKind::Cluster) {
      refused.address = nodes_[id].address;
      request->finish(std::move(refused));
      return;
    }
  }
  request->finish(std::move(request->replies));
}

// A master demoted under us refuses writes with READONLY without running
// them: the call waits, unwritten, for the node the sentinels name next.
bool RouterCore::refused_as_replica(NodeId id, RequestPtr& request) {
  bool const refused =
      std::any_of(request->replies.begin(), request->replies.end(), [](Value const& reply) {
        return reply.is_error() && std::string_view(reply.bytes).starts_with("READONLY");
      });
  if (!refused || request->route.redirections >= config_.max_redirections) return false;
  ++request->route.redirections;
  if (request->attempts > 0) --request->attempts;
  request->replies.clear();
  NodeTable::Link& link = nodes_[id].link();
  link.retiring = true;  // nothing more is sent to it; closed once it has answered
  if (link.open() && link.idle()) actions_.push_back(action::Close{id});
  queues_.park(std::move(request));
  return true;
}

// True when the request goes again (now or later).
bool RouterCore::follow_reply(NodeId from, RequestPtr& request, Time now) {
  AfterReply verdict = after_reply(*request, config_.max_redirections, now);
  if (auto* follow = std::get_if<verdict::Follow>(&verdict)) {
    Redirect const& redirect = follow->to;
    ++request->route.redirections;
    // An empty host is the host of the node that answered.
    Node node{redirect.host.empty() ? nodes_[from].node.host
                                    : std::make_shared<const std::string>(redirect.host),
              redirect.port};
    // The server refused to run it: this write does not count.
    if (request->attempts > 0) --request->attempts;
    request->replies.clear();
    if (redirect.kind == Redirect::Kind::Moved) {
      // A replica does not serve this slot's reads after all.
      if (!nodes_[from].master) nodes_[from].reads_refused = true;
      map_->moved(redirect.slot, node);
      nodes_[nodes_.id_for(node)].master = true;
      request->route.target.reset();
      want_refresh(now);
    } else {
      request->route.target = node_address(node);
      request->asking = true;
    }
    dispatch(std::move(request), now);
    return true;
  }
  if (auto const* delay = std::get_if<verdict::Delay>(&verdict)) {
    ++request->route.transient_tries;
    if (request->attempts > 0) --request->attempts;
    request->replies.clear();
    if (delay->cluster_down) want_refresh(now);
    queues_.delay(std::move(request), delay->at);
    return true;
  }
  return false;
}

// The router's own requests end with their connection.
bool RouterCore::finish_internal(RequestPtr const& request, Time now) {
  if (request->purpose == Request::Purpose::Quit) {
    quit_step();
    return true;
  }
  if (request->purpose == Request::Purpose::Refresh) {
    if (refresh_.is_current(request)) refresh_done(now);
    return true;
  }
  return false;
}

void RouterCore::lost(NodeId id, Error const& why, Multiplexer::Unanswered unanswered, Time now) {
  auto& [written, waiting] = unanswered;
  if (life_.stopped()) {
    for (RequestPtr& request : written) request->finish(*life_.stop_error());
    for (RequestPtr& request : waiting) request->finish(*life_.stop_error());
    return;
  }
  // Calls sent again go ahead of everything submitted since; commands never
  // written go as they are.
  std::vector<RequestPtr> again;
  bool const malformed_reply = why.kind == ErrorKind::Protocol;
  Error unknown = outcome_unknown();
  unknown.address = why.address;
  bool first = true;
  for (RequestPtr& request : written) {
    bool const was_first = std::exchange(first, false);
    if (finish_internal(request, now) || !request->open()) continue;
    // The first one's reply is the one that broke the stream.
    switch (after_lost(*request, was_first && malformed_reply, config_.max_attempts_per_command)) {
      case AfterLost::Resend:
        again.push_back(std::move(request));
        break;
      case AfterLost::Fail:
        request->finish(why);
        break;
      case AfterLost::OutcomeUnknown:
        if (request->batch) request->batch->outcome_unknown = true;
        request->finish(unknown);
        break;
    }
  }
  for (RequestPtr& request : waiting) {
    if (!finish_internal(request, now) && request->open()) again.push_back(std::move(request));
  }
  resend_after_loss(again);
  if (life_.stopped()) return;
  bool const held_data = nodes_[id].master;
  // A node closed because the map no longer lists it as a master was not lost.
  if (!life_.quitting() && (topology_->node_is_deployment() || held_data)) {
    report(config_.observer, [&] {
      ClientEvent event = node_event(EventType::Disconnect, nodes_[id].address);
      event.error = why;
      return event;
    });
  }
  nodes_.lost(id, now, next_backoff());
  report_retry(id, why, now);
  if (life_.quitting()) return;
  if (topology_->node_is_deployment()) {
    life_.disconnected();
    reconnect_or_stop(id, rounds_.used_up(), why, now);
    return;
  }
  if (held_data) want_refresh(now);
  redispatch_pending(now, false);
}

void RouterCore::resend_after_loss(std::vector<RequestPtr>& again) {
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    RequestPtr& request = *it;
    request->asking = false;
    request->route.target.reset();
    request->replies.clear();
    queues_.park_first(std::move(request));
  }
}

void RouterCore::reconnect_or_stop(NodeId id, bool used_up, Error const& cause, Time now) {
  if (used_up) {
    stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)}, cause);
    return;
  }
  reconnect_at_ = now + next_backoff();
  report(config_.observer, [&] {
    return reconnecting_event(nodes_[id].address, rounds_.rounds() + 1, *reconnect_at_ - now,
                              cause);
  });
}

// A master of a cluster is tried again once its wait is over.
void RouterCore::report_retry(NodeId id, Error const& cause, Time now) {
  NodeTable::Entry const& node = nodes_[id];
  if (topology_->node_is_deployment() || !node.master || !life_.ever_connected() ||
      life_.quitting())
    return;
  report(config_.observer, [&] {
    return reconnecting_event(node.address, node.link().failures + 1, node.link().retry_at - now,
                              cause);
  });
}

void RouterCore::opened(NodeId id, Time now) {
  if (life_.stopped()) return;
  nodes_.opened(id, now);
  nodes_[id].link().retiring = false;
  rounds_.reset();
  if (life_.quitting()) {
    actions_.push_back(action::Close{id});
    return;
  }
  report(config_.observer, [&] { return node_event(EventType::Connect, nodes_[id].address); });
  if (topology_->node_is_deployment()) {
    life_.became_connected();
  } else if (!life_.ever_connected() && first_connects_ > 0 && --first_connects_ == 0) {
    life_.became_connected();
  }
  redispatch_pending(now, false);
}

void RouterCore::named_by_sentinels(NodeId id, Node const& node) {
  nodes_[id].node = node;
  nodes_[id].address = node_address(node);
}

void RouterCore::open_failed(NodeId id, Error const& why, Time now, bool heard) {
  if (life_.stopped()) return;
  nodes_.refused(id, now, next_backoff());
  report_retry(id, why, now);
  if (!life_.ever_connected() && config_.fail_fast) {
    stop(why);
    return;
  }
  if (life_.quitting()) return;
  if (topology_->node_is_deployment()) {
    reconnect_or_stop(id, rounds_.failed(heard), why, now);
    return;
  }
  // The map may have moved on: its slots may be served elsewhere now.
  if (nodes_[id].master) want_refresh(now);
  // Calls that waited for this node are routed again: a replica's reads go
  // to another replica or the master while it is down.
  redispatch_pending(now, false);
}

// ---- the slot map ----

void RouterCore::want_refresh(Time now) {
  if (!map_ || life_.closing()) return;
  refresh_.want();
  maybe_refresh(now);
}

void RouterCore::maybe_refresh(Time now) {
  if (!map_ || life_.closing() || !refresh_.may_start(now)) return;  // timer() comes back
  refresh_.begin(now, map_->stamp());
  if (std::optional<NodeId> const asked = refresh_node(now)) {
    RequestPtr request =
        internal_request(Command("CLUSTER").arg("SLOTS"), Request::Purpose::Refresh);
    refresh_.asking(request, now);
    send(*asked, std::move(request), now);
    return;
  }
  // With no node to ask, probe the known masters and the seeds on
  // connections of their own.
  refresh_.probing();
  actions_.push_back(action::Discover{map_->candidates()});
}

// The open node that answered last, not silent; the node that refused the
// last refresh goes last.
std::optional<NodeId> RouterCore::refresh_node(Time now) const {
  auto rank = [&](NodeId id) {
    return std::pair(refresh_.refused_by != id, nodes_[id].link().progress_at);
  };
  std::optional<NodeId> best;
  for (NodeId id = 0; id < nodes_.size(); ++id) {
    NodeTable::Link const& link = nodes_[id].link();
    if (!link.open() || link.silent_at(now)) continue;
    if (!best || rank(id) > rank(*best)) best = id;
  }
  return best;
}

void RouterCore::refresh_done(Time now) {
  refresh_.end();
  maybe_refresh(now);
}

void RouterCore::refresh_answered(Value const& reply, NodeId from, Time now) {
  std::optional<Result<std::vector<SlotRange>>> ranges;
  if (!reply.is_error()) ranges = parse_cluster_slots(reply, nodes_[from].node);
  if (ranges && *ranges && !ranges->value().empty()) {
    refresh_.refused_by.reset();
    take_map(ranges->value(), now);
  } else {
    refresh_.refused_by = from;
    want_refresh(now);  // after the spacing, from another node
  }
  refresh_done(now);
}

void RouterCore::discovered(std::vector<SlotRange> const& ranges, std::optional<Node> asked,
                            Time now) {
  if (life_.stopped()) {
    actions_.push_back(action::DropProbe{});
    return;
  }
  refresh_.end();
  rounds_.reset();
  if (ranges.empty()) {
    actions_.push_back(action::DropProbe{});
    discovery_failed(Error{ErrorKind::Cluster, "The cluster serves no slots."}, now);
    return;
  }
  // The probe serves on when it is a master not connected yet.
  std::optional<NodeId> kept;
  if (asked) {
    NodeId const id = nodes_.id_for(*asked);
    std::string const& address = nodes_[id].address;
    bool const master = std::any_of(ranges.begin(), ranges.end(), [&](SlotRange const& range) {
      return node_address(range.master) == address;
    });
    if (master && !nodes_.is_open(id)) kept = id;
  }
  if (kept) {
    NodeTable::Link& link = nodes_[*kept].link();
    link.state = NodeTable::State::Open;
    link.progress_at = now;
    actions_.push_back(action::KeepProbe{*kept});
    report(config_.observer, [&] { return node_event(EventType::Connect, nodes_[*kept].address); });
  } else {
    actions_.push_back(action::DropProbe{});
  }
  take_map(ranges, now);
  maybe_refresh(now);
}

void RouterCore::discovery_failed(Error const& why, Time now) {
  if (life_.stopped()) return;
  refresh_.end();
  if (!life_.ever_connected() && config_.fail_fast) {
    stop(why);
    return;
  }
  // Only a probe of every known node failing counts: a cluster that lost
  // one master is a cluster that changes, not one that is gone.
  if (!nodes_.any_open() && rounds_.failed(false)) {
    stop(Error{ErrorKind::Canceled, std::string(details::kMaxReconnects)}, why);
    return;
  }
  refresh_.want();
  reconnect_at_ = now + next_backoff();
}

void RouterCore::take_map(std::vector<SlotRange> const& ranges, Time now) {
  SlotMap fresh(ranges);
  bool const changed = refresh_.took_answer(fresh, now);
  map_->take(std::move(fresh), refresh_.stamp());
  if (changed) {
    report(config_.observer, [&] {
      ClientEvent event;
      event.type = EventType::Topology;
      event.masters = map_->slots().masters().size();
      return event;
    });
  }
  mark_masters(now);
  if (!life_.ever_connected() && first_connects_ == 0) life_.became_connected();
  redispatch_pending(now, false);
}

// Masters of the new map are connected; nodes no longer listed retire.
void RouterCore::mark_masters(Time now) {
  for (auto const& [id, change] : nodes_.remap(map_->slots().masters(), now)) {
    switch (change) {
      case NodeTable::Remapped::Close:
        actions_.push_back(action::Close{id});
        break;
      case NodeTable::Remapped::Connect:
        connect(id);
        if (!life_.ever_connected()) ++first_connects_;
        break;
      case NodeTable::Remapped::Reconnect:
        connect(id);
        break;
    }
  }
}

// ---- time ----

void RouterCore::check_silence(Time now) {
  if (!map_) return;
  std::vector<NodeId> retired;
  NodeTable::Silence const seen = nodes_.mark_silent(now, retired);
  for (NodeId id : retired) actions_.push_back(action::Close{id});
  if (seen.silent && seen.answering && refresh_.silent_refresh_due(now)) want_refresh(now);
}

void RouterCore::timer(Time now) {
  if (life_.stopped()) return;
  if (refresh_.timed_out(now)) {
    // Its node says nothing: ask another, the reply is dropped if it comes.
    refresh_done(now);
    refresh_.want();
  }
  if (refresh_.follow_up_due(now)) want_refresh(now);
  if (reconnect_at_ && now >= *reconnect_at_) {
    reconnect_at_.reset();
    start_over(now);
  }
  for (RequestPtr& request : queues_.take_due(now)) dispatch(std::move(request), now);
  // Calls out of time fail; the others look for their node again (a node
  // that went down may be tried again by now).
  if (nodes_.retry_due(now) || now >= queues_.earliest_deadline()) redispatch_pending(now, true);
  check_silence(now);
  maybe_refresh(now);
}

RouterCore::Time RouterCore::next_wake() const noexcept {
  if (life_.stopped()) return Time::max();
  Time wake = Time::max();
  auto sooner = [&](Time at) { wake = std::min(wake, at); };
  if (reconnect_at_) sooner(*reconnect_at_);
  sooner(refresh_.next_wake());
  sooner(queues_.next_delayed());
  if (queues_.has_pending()) {
    // Deadlines, and down nodes that may be tried again.
    sooner(queues_.earliest_deadline());
    sooner(nodes_.earliest_awaited_retry());
  }
  if (map_) {
    // When a node turns silent, and while one is and others answer, the
    // next periodic refresh. A silent node alone asks for nothing.
    NodeTable::Silence const seen = nodes_.silence();
    sooner(seen.next);
    if (seen.silent && seen.answering) sooner(refresh_.silent_refresh_at());
  }
  return wake;
}

}  // namespace kesta::redis
