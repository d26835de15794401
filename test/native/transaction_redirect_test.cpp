// A transaction (MULTI, commands, EXEC as one request) refused as a whole:
// a redirection or a transient refusal of a queued command or of EXEC sends
// it all again; a command's own error inside EXEC is delivered.
#include <gtest/gtest.h>

#include <variant>

#include "redis/cluster/retry_rules.hpp"

namespace kesta::redis {
namespace {

using namespace std::chrono_literals;

AfterReply verdict_for(std::vector<Value> replies) {
  Request request;
  request.transaction = true;
  request.command_count = replies.size();
  request.replies = std::move(replies);
  auto const now = std::chrono::steady_clock::now();
  request.route.deadline = now + 10s;
  return after_reply(request, 5, now);
}

TEST(TransactionRedirect, WholeTransactionFollowsOrIsDelivered) {
  Value const ok = Value::simple("OK");
  Value const queued = Value::simple("QUEUED");
  Value const abort = Value::error("EXECABORT Transaction discarded because of previous errors.");
  AfterReply on_queued = verdict_for({ok, Value::error("MOVED 12 127.0.0.1:7002"), queued, abort});
  ASSERT_TRUE(std::holds_alternative<verdict::Follow>(on_queued));
  EXPECT_EQ(std::get<verdict::Follow>(on_queued).to.port, 7002);
  AfterReply asked = verdict_for({ok, queued, Value::error("ASK 12 127.0.0.1:7003"), abort});
  ASSERT_TRUE(std::holds_alternative<verdict::Follow>(asked));
  EXPECT_EQ(std::get<verdict::Follow>(asked).to.kind, Redirect::Kind::Ask);
  // EXEC itself redirected (the slot moved after queuing)
  AfterReply on_exec = verdict_for({ok, queued, Value::error("MOVED 12 127.0.0.1:7004")});
  ASSERT_TRUE(std::holds_alternative<verdict::Follow>(on_exec));
  EXPECT_TRUE(std::holds_alternative<verdict::Delay>(
      verdict_for({ok, Value::error("TRYAGAIN multiple keys"), abort})));
  // Applied: an error inside EXEC's reply, or a plain queuing error
  Value exec = Value::array({Value::error("WRONGTYPE no"), Value::integer_value(1)});
  EXPECT_TRUE(std::holds_alternative<verdict::Deliver>(verdict_for({ok, queued, queued, exec})));
  EXPECT_TRUE(std::holds_alternative<verdict::Deliver>(
      verdict_for({ok, Value::error("ERR wrong number of arguments"), abort})));
}

}  // namespace
}  // namespace kesta::redis
