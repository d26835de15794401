/*
 * Runs a batch of commands as one MULTI/EXEC request. A shared plan is walked one command at a
 * time: each command's traits are looked up and, on a clustered client, its slot is worked out and
 * compared with the slot found so far. Only when the whole batch has passed is the request sent,
 * and the replies are then reduced to those held by EXEC. The callbacks share ownership of the
 * plan, so it outlives the waits between steps.
 */
#include "adapter/transaction.hpp"

#include <memory>

#include "redis/commands/key_finder.hpp"

namespace kesta::client {

namespace {

using redis::Error;
using redis::Result;
using redis::Value;

// What the commands' table entries say, gathered one command at a time
// (each entry is asked once per client, so mostly this is at once).
struct Plan {
  Handle client;
  std::vector<Words> commands;
  redis::BatchHandler done;
  bool read_only = true;
  std::optional<std::uint16_t> slot;
  std::size_t next = 0;
};

// With two commands the outcome must hold four replies: one for MULTI, one for each queued command
// and EXEC's array last. Only that array's elements are returned, so element i answers command i.
Result<std::vector<Value>> results_of(Result<std::vector<Value>> outcome, std::size_t count) {
  if (!outcome) return std::move(outcome).error();
  std::vector<Value>& replies = outcome.value();
  if (replies.size() != count + 2) return redis::server_error("");
  // MULTI refused, or a command refused while queuing (EXECABORT).
  if (replies.front().is_error()) return redis::server_error(replies.front().bytes);
  Value& exec = replies.back();
  if (exec.is_error()) return redis::server_error(exec.bytes);
  if (exec.type == redis::Type::Nil)
    return Error{redis::ErrorKind::Unknown, "The transaction was aborted by the server."};
  return std::move(exec.elements);
}

void send(std::shared_ptr<Plan> plan) {
  redis::RawCall call;
  call.slot = plan->slot;
  call.read_only = plan->read_only;
  call.transaction = true;
  call.add("MULTI");
  for (Words const& words : plan->commands) call.add(words);
  call.add("EXEC");
  std::size_t const count = plan->commands.size();
  plan->client->execute_raw(std::move(call), [plan, count](Result<std::vector<Value>> outcome) {
    plan->done(results_of(std::move(outcome), count));
  });
}

// Handles the command at `next`, then calls itself from the callback. Each path either reports
// through `done` and stops or hands the plan on, so `done` is not called twice.
void step(std::shared_ptr<Plan> plan) {
  if (plan->next == plan->commands.size()) return send(std::move(plan));
  Words const& words = plan->commands[plan->next];
  command_traits(plan->client, words, [plan](Result<redis::CommandTraits> traits) mutable {
    if (!traits) return plan->done(std::move(traits).error());
    // One command that is not read-only makes the whole transaction a writing one.
    plan->read_only = plan->read_only && traits.value().readonly;
    if (!plan->client->clustered()) {
      ++plan->next;
      return step(std::move(plan));
    }
    if (!traits.value().known && plan->client->command_table().refusal())
      return plan->done(table_refused(*plan->client->command_table().refusal()));
    Words const& words = plan->commands[plan->next];
    slot_of(plan->client, words, traits.value(),
            [plan](Result<std::optional<std::uint16_t>> slot) mutable {
              if (!slot) return plan->done(std::move(slot).error());
              // A command without a slot leaves the plan's slot as it was; the first slot found
              // becomes the one later commands must match.
              if (slot.value()) {
                if (plan->slot && *plan->slot != *slot.value()) {
                  return plan->done(Error{redis::ErrorKind::Cluster,
                                          redis::cross_slot_details(*plan->slot, *slot.value())});
                }
                plan->slot = slot.value();
              }
              ++plan->next;
              step(std::move(plan));
            });
  });
}

}  // namespace

void run_transaction(Handle const& client, std::vector<Words> commands, redis::BatchHandler done) {
  if (commands.empty()) return done(std::vector<Value>{});
  auto plan = std::make_shared<Plan>();
  plan->client = client;
  plan->commands = std::move(commands);
  plan->done = std::move(done);
  step(std::move(plan));
}

}  // namespace kesta::client
