// Calls given as their words: routed by the server's command table, in the
// order they were made. A call whose plan needs an answer first (a table
// entry, the keys of a command the table cannot follow) holds every call
// made after it, whichever entry point made them, until it has gone.
#include <asio/post.hpp>
#include <unordered_set>

#include "redis/cluster/slot_map.hpp"
#include "redis/commands/reply_combiner.hpp"
#include "redis/io/router_driver.hpp"
#include "redis/resp/encoder.hpp"
#include "redis/wire/request_shelf.hpp"

namespace kesta::redis {

namespace {

void append_words(std::string& out, Words const& words) {
  append_array_header(out, words.size());
  for (std::string const& word : words) append_bulk(out, word);
}

// The wire bytes of the plan's commands, MULTI and EXEC around a
// transaction, into `out` (a shelved request's buffer, kept from before).
void encode_plan(std::string& out, CallPlan const& plan) {
  std::size_t size = 32;
  for (Words const& words : plan.commands()) {
    size += 16;
    for (std::string const& word : words) size += word.size() + 16;
  }
  out.clear();
  out.reserve(size);
  if (plan.transaction()) {
    append_array_header(out, 1);
    append_bulk(out, "MULTI");
  }
  for (Words const& words : plan.commands()) append_words(out, words);
  if (plan.transaction()) {
    append_array_header(out, 1);
    append_bulk(out, "EXEC");
  }
}

// COMMAND INFO of this many names at most in one question.
constexpr std::size_t kNamesPerQuestion = 512;

void fill(Request& request, CallPlan const& plan, CallPlan::Route const& route, bool clustered) {
  encode_plan(request.commands, plan);
  request.command_count = plan.commands().size() + (plan.transaction() ? 2 : 0);
  if (clustered) request.slot = route.slot;
  request.read_only = route.read_only;
  request.isolated = route.isolated;
}

void fail(Request& request, Error const& why) { request.finish(Result<std::vector<Value>>(why)); }

// The replies of one command sent to every master, joined once all are in.
struct EveryMaster {
  EveryMaster(std::size_t count, ResponsePolicy policy, RequestPtr caller)
      : replies(count), remaining(count), policy(policy), caller(std::move(caller)) {}
  std::vector<NodeReply> replies;
  std::size_t remaining;  // the strand's
  ResponsePolicy policy;
  RequestPtr caller;
};

}  // namespace

// A call whose table entries are known already is routed here, on the
// caller's thread, and joins the inbox as a plain request: behind calls held
// on the strand it waits all the same, so the order holds either way.
void Router::post_plan(RequestPtr request, CallPlan plan) {
  CallPlan::Step step = plan.next(command_table());
  if (auto* route = std::get_if<CallPlan::Route>(&step); route && !route->fan_out) {
    fill(*request, plan, *route, clustered());
    return post_request(std::move(request));
  }
  post_planned(std::move(request), std::make_unique<CallPlan>(std::move(plan)));
}

void Router::execute_command(std::vector<std::string> words, ReplyHandler done) {
  if (refused_after_quit(done)) return;
  RequestPtr request = shelved_request();
  request->whole = true;
  request->single = std::move(done);
  std::vector<Words> commands;
  commands.push_back(std::move(words));
  post_plan(std::move(request),
            CallPlan(std::move(commands), false, clustered(), config_.key_prefix));
}

void Router::execute_transaction(std::vector<std::vector<std::string>> commands,
                                 BatchHandler done) {
  if (refused_after_quit(done)) return;
  RequestPtr request = shelved_request();
  request->transaction = true;
  request->done = std::move(done);
  post_plan(std::move(request),
            CallPlan(std::move(commands), true, clustered(), config_.key_prefix));
}

// ---- on the strand from here on ----

void Router::advance_held() {
  if (advancing_) return;  // the outer call goes on with what was added
  advancing_ = true;
  auto const now = RouterCore::Clock::now();
  while (!held_.empty() && !asking_) {
    Submission& front = held_.front();
    if (front.plan) {
      CallPlan::Step step = front.plan->next(command_table());
      if (auto* info = std::get_if<CallPlan::AskInfo>(&step)) {
        ask_info(std::move(info->names));
        break;
      }
      if (auto* keys = std::get_if<CallPlan::AskKeys>(&step)) {
        ask_keys(std::move(keys->commands));
        break;
      }
      if (auto* refused = std::get_if<CallPlan::Refuse>(&step)) {
        RequestPtr request = std::move(front.request);
        held_.pop_front();
        fail(*request, refused->error);
        continue;
      }
      CallPlan::Route const& route = std::get<CallPlan::Route>(step);
      if (route.fan_out) {
        Submission held = std::move(front);
        held_.pop_front();
        send_everywhere(std::move(held), route);
        continue;
      }
      fill(*front.request, *front.plan, route, clustered());
      front.plan.reset();
    }
    RequestPtr request = std::move(front.request);
    held_.pop_front();
    dispatch(std::move(request), now);
  }
  advancing_ = false;
  if (held_.empty() && after_held_) {
    UniqueFunction<void()> next = std::move(after_held_);
    after_held_ = nullptr;
    next();
  }
}

void Router::ask_info(std::vector<std::string> names) {
  asking_ = true;
  // The names the calls held behind it need go in the same question, so
  // that a burst of first uses costs one round trip, not one each.
  std::unordered_set<std::string> seen;
  for (std::string const& name : names) seen.insert(lower_ascii(name));
  for (std::size_t i = 1; i < held_.size() && names.size() < kNamesPerQuestion; ++i) {
    if (held_[i].plan) held_[i].plan->unknown_names(command_table(), names, seen);
  }
  Words ask{"COMMAND", "INFO"};
  ask.insert(ask.end(), names.begin(), names.end());
  auto request = std::make_shared<Request>();
  append_words(request->commands, ask);
  request->read_only = true;
  request->done = [self = shared_from_this(),
                   names = std::move(names)](Result<std::vector<Value>> outcome) mutable {
    asio::post(self->strand_,
               [self, names = std::move(names), outcome = std::move(outcome)]() mutable {
                 if (outcome) {
                   learn_command_info(self->command_table(), names, outcome.value());
                 } else if (!self->held_.empty()) {
                   // The lookup itself failed: so does the call that needed it.
                   RequestPtr request = std::move(self->held_.front().request);
                   self->held_.pop_front();
                   fail(*request, outcome.error());
                 }
                 self->lookup_answered();
               });
  };
  core_.submit(std::move(request), RouterCore::Clock::now());
}

void Router::ask_keys(std::vector<std::size_t> commands) {
  asking_ = true;
  CallPlan const& plan = *held_.front().plan;
  auto request = std::make_shared<Request>();
  for (std::size_t at : commands) {
    Words ask{"COMMAND", "GETKEYS"};
    Words const& words = plan.commands()[at];
    ask.insert(ask.end(), words.begin(), words.end());
    append_words(request->commands, ask);
  }
  request->command_count = commands.size();
  request->read_only = true;
  request->done = [self = shared_from_this(),
                   commands = std::move(commands)](Result<std::vector<Value>> outcome) mutable {
    asio::post(self->strand_, [self, commands = std::move(commands),
                               outcome = std::move(outcome)]() mutable {
      if (!self->held_.empty()) {
        Submission& front = self->held_.front();
        if (!outcome) {
          RequestPtr request = std::move(front.request);
          self->held_.pop_front();
          fail(*request, outcome.error());
        } else {
          std::vector<Value> const& replies = outcome.value();
          for (std::size_t i = 0; i < commands.size(); ++i)
            front.plan->keys_learnt(commands[i], i < replies.size() ? replies[i] : Value::nil());
        }
      }
      self->lookup_answered();
    });
  };
  core_.submit(std::move(request), RouterCore::Clock::now());
}

void Router::lookup_answered() {
  asking_ = false;
  advance_held();
  perform();
}

// From the router's own map of masters: no question of its own.
void Router::send_everywhere(Submission held, CallPlan::Route const& route) {
  std::vector<Node> const& masters = core_.slots().masters();
  if (masters.empty()) return fail(*held.request, Error{ErrorKind::Cluster, "No master is known."});
  auto join =
      std::make_shared<EveryMaster>(masters.size(), *route.fan_out, std::move(held.request));
  std::string wire;
  encode_plan(wire, *held.plan);
  auto const now = RouterCore::Clock::now();
  for (std::size_t i = 0; i < masters.size(); ++i) {
    join->replies[i].address = node_address(masters[i]);
    auto part = std::make_shared<Request>();
    part->commands = wire;
    part->read_only = route.read_only;
    part->route.target = join->replies[i].address;
    part->done = [join, i](Result<std::vector<Value>> outcome) {
      NodeReply& mine = join->replies[i];
      if (!outcome) {
        mine.reply = std::move(outcome).error();
      } else if (outcome.value().empty()) {
        mine.reply = server_error("");
      } else {
        mine.reply = std::move(outcome.value().front());
      }
      if (--join->remaining > 0) return;
      Result<Value> combined = combine_replies(join->policy, std::move(join->replies));
      if (join->caller->single) {
        Request::SingleCompletion done = std::move(join->caller->single);
        done(std::move(combined));
      }
    };
    core_.submit(std::move(part), now);
  }
}

void Router::after_held(UniqueFunction<void()> next) {
  if (held_.empty()) return next();
  after_held_ = std::move(next);
}

void Router::fail_held(Error const& why) {
  std::deque<Submission> held = std::move(held_);
  held_.clear();
  for (Submission& submission : held) fail(*submission.request, why);
  if (after_held_) {
    UniqueFunction<void()> next = std::move(after_held_);
    after_held_ = nullptr;
    next();
  }
}

}  // namespace kesta::redis
