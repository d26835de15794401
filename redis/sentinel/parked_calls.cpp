/*
 * Holds blocking calls until a master can take them, deciding purely from the times and flags
 * passed in. Requests are moved in by park() and moved out by due() or take_all(); those no longer
 * open are dropped on the way.
 */
#include "redis/sentinel/parked_calls.hpp"

namespace kesta::redis {

bool ParkedCalls::goes_now(std::optional<std::string> const& serving,
                           std::optional<std::string> const& lost_from) {
  return serving && (!lost_from || *serving != *lost_from);
}

Error ParkedCalls::unserved(bool master, std::chrono::milliseconds command_timeout) {
  // A timeout of 1500 reads "1500 ms"; with 0 the default of 10000 ms reads "10 s".
  std::string const limit = command_timeout.count() > 0
                                ? std::to_string(command_timeout.count()) + " ms"
                                : std::to_string(kLimit.count() / 1000) + " s";
  return Error{ErrorKind::Sentinel, std::string(master ? "No master" : "No replica") +
                                        " served the call within " + limit + "."};
}

void ParkedCalls::park(RequestPtr request, std::optional<std::string> lost_from, Time now,
                       std::chrono::milliseconds limit) {
  // A new call waits for any master; a lost one gives its old node a while.
  Time const grace_until = lost_from ? now + kGrace : now;
  calls_.push_back({std::move(request), grace_until, now + limit});
}

ParkedCalls::Due ParkedCalls::due(Time now, bool served) {
  Due due;
  std::vector<Call> waiting;
  for (Call& call : calls_) {
    if (!call.request->open()) continue;
    // Tested before the deadline, so a call that is past both times is still sent if a master
    // serves.
    if (served && now >= call.grace_until) {
      due.send.push_back(std::move(call.request));
    } else if (now >= call.deadline) {
      due.expired.push_back(std::move(call.request));
    } else {
      waiting.push_back(std::move(call));
    }
  }
  calls_ = std::move(waiting);
  return due;
}

std::vector<RequestPtr> ParkedCalls::take_all() {
  std::vector<RequestPtr> all;
  for (Call& call : calls_) {
    // Neither the grace nor the deadline counts here.
    if (call.request->open()) all.push_back(std::move(call.request));
  }
  calls_.clear();
  return all;
}

}  // namespace kesta::redis
