// The protocol client against a real standalone server: handshakes,
// logins, database selection, pipelines, concurrency, reconnection, quit.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/native/live_env.hpp"

namespace kesta::test {
namespace {

using redis::Command;
using redis::Config;
using redis::ErrorKind;
using redis::Protocol;
using redis::Value;

// The value of `field` in a CLIENT INFO line ("id=7 addr=... db=0 ...").
std::string client_info_field(std::string const& info, std::string const& field) {
  std::string const needle = field + "=";
  std::size_t at = 0;
  while ((at = info.find(needle, at)) != std::string::npos) {
    if (at == 0 || info[at - 1] == ' ') {
      std::size_t end = info.find_first_of(" \r\n", at);
      return info.substr(at + needle.size(),
                         end == std::string::npos ? std::string::npos : end - at - needle.size());
    }
    at += needle.size();
  }
  return {};
}

std::string client_info(redis::Client& client) {
  auto info = run(client, command("CLIENT", "INFO"));
  EXPECT_TRUE(info) << info.error().message();
  return info ? info.value().bytes : std::string();
}

TEST(LiveStandalone, HandshakeSpeaksTheChosenProtocolWithCredentialsAndDatabase) {
  KESTA_NEED_STANDALONE();
  auto const& env = LiveEnv::get();
  struct Case {
    char const* name;
    Protocol protocol;
    std::optional<std::string> user, password;
    std::optional<std::uint8_t> database;
    char const* resp;
    std::string expected_user;
    char const* db;
  };
  std::vector<Case> cases = {
      {"resp3 bare", Protocol::Resp3, {}, {}, {}, "3", "default", "0"},
      {"resp2 bare", Protocol::Resp2, {}, {}, {}, "2", "default", "0"},
      {"resp3 password only", Protocol::Resp3, {}, "any", {}, "3", "default", "0"},
      {"resp3 database", Protocol::Resp3, {}, {}, 5, "3", "default", "5"},
      {"resp2 database", Protocol::Resp2, {}, {}, 9, "2", "default", "9"},
  };
  if (!env.user.empty()) {
    cases.push_back(
        {"resp3 acl user", Protocol::Resp3, env.user, env.password, 2, "3", env.user, "2"});
    cases.push_back(
        {"resp2 acl user", Protocol::Resp2, env.user, env.password, {}, "2", env.user, "0"});
  }
  Pool pool;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = env.standalone();
    config.protocol = c.protocol;
    config.username = c.user;
    config.password = c.password;
    config.database = c.database;
    auto client = redis::make_client(pool.executor(), config);
    auto connected = connect(*client);
    ASSERT_TRUE(connected) << connected.error().message();
    std::string info = client_info(*client);
    EXPECT_EQ(client_info_field(info, "resp"), c.resp) << info;
    EXPECT_EQ(client_info_field(info, "user"), c.expected_user);
    EXPECT_EQ(client_info_field(info, "db"), c.db);
    EXPECT_EQ(client_info_field(info, "name"), "");  // never CLIENT SETNAME
    EXPECT_TRUE(quit(*client));
  }
  // RESP2 with a password alone sends AUTH <password>, which a server whose
  // default user has no password refuses.
  Config config = env.standalone();
  config.protocol = Protocol::Resp2;
  config.password = "any";
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message().rfind(
                "Unknown Error: ERR AUTH <password> called without any password", 0),
            0u)
      << connected.error().message();
}

TEST(LiveStandalone, WrongPasswordIsAnAuthenticationErrorWithoutThePassword) {
  KESTA_NEED_STANDALONE();
  auto const& env = LiveEnv::get();
  if (env.user.empty()) GTEST_SKIP() << "no ACL user";
  Pool pool;
  for (Protocol protocol : {Protocol::Resp3, Protocol::Resp2}) {
    Config config = env.standalone();
    config.protocol = protocol;
    config.username = env.user;
    config.password = "not-the-" + env.password + "-zz";
    auto client = redis::make_client(pool.executor(), config);
    auto connected = connect(*client);
    ASSERT_FALSE(connected);
    std::string const message = connected.error().message();
    EXPECT_EQ(message.rfind("Authentication Error: WRONGPASS", 0), 0u) << message;
    EXPECT_EQ(message.find(*config.password), std::string::npos);
    EXPECT_EQ(message.find(env.password), std::string::npos);
    // The client stopped; later commands fail with the same error at once.
    auto after = run(*client, command("PING"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::Authentication);
  }
}

TEST(LiveStandalone, RefusedPortFailsOnceWithTheRenderedSystemError) {
  KESTA_NEED_STANDALONE();
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  Pool pool;
  Config config = LiveEnv::get().standalone();
  std::get<redis::Centralized>(config.server).node.port = port;
  auto client = redis::make_client(pool.executor(), config);
  auto connected = connect(*client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(),
            "IO Error: Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }");
  // A second wait reports the same outcome; nothing retries.
  auto again = wait_for<redis::Status>(
      [&](redis::StatusHandler done) { client->wait_connected(std::move(done)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), connected.error().message());
}

TEST(LiveStandalone, RepliesAndErrorsComeBackAsValues) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  std::string const key = unique_prefix() + "k";
  ASSERT_TRUE(run(*client, command("SET", key, "v")));
  auto got = run(*client, command("GET", key));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().bytes, "v");

  // Larger than any one read: the reply is put together across reads.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_TRUE(run(*client, command("SET", key + ":big", big)));
  auto big_back = run(*client, command("GET", key + ":big"));
  ASSERT_TRUE(big_back);
  EXPECT_TRUE(big_back.value().bytes == big);

  struct Case {
    Command cmd;
    std::string message_start;
  };
  Case const cases[] = {
      {command("LPUSH", key, "x"), "Invalid Argument: WRONGTYPE"},
      {command("NOSUCHCOMMAND"), "Unknown Error: ERR unknown command"},
      // An error frame inside an array fails the whole reply.
      {command("EVAL", "return {1, redis.error_reply('inner failure')}", "0"),
       "Unknown Error: inner failure"},
      {Command("DEL"), "Invalid Argument: At least one key is required."},
      {Command("EXISTS"), "Invalid Argument: At least one key is required."},
  };
  for (auto const& c : cases) {
    auto reply = run(*client, c.cmd);
    ASSERT_FALSE(reply) << c.message_start;
    EXPECT_EQ(reply.error().message().rfind(c.message_start, 0), 0u) << reply.error().message();
  }
  EXPECT_TRUE(quit(*client));
}

TEST(LiveStandalone, PipelineRepliesInOrderAndFirstErrorFailsTheBatch) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  std::string const stream = unique_prefix() + "stream";

  auto empty = run_batch(*client, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());

  auto ordered =
      run_batch(*client, {command("ECHO", "a"), command("ECHO", "b"), command("ECHO", "c")});
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered.value().size(), 3u);
  EXPECT_EQ(ordered.value()[0].bytes, "a");
  EXPECT_EQ(ordered.value()[2].bytes, "c");

  // The second XADD is refused (its id is not above the first); the first
  // and third still land.
  auto partial = run_batch(
      *client, {command("XADD", stream, "5-0", "f", "1"), command("XADD", stream, "1-0", "f", "2"),
                command("XADD", stream, "6-0", "f", "3")});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message().rfind("Unknown Error: ERR The ID specified in XADD", 0), 0u)
      << partial.error().message();
  auto entries = run(*client, command("XRANGE", stream, "-", "+"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries.value().elements.size(), 2u);
  EXPECT_EQ(entries.value().elements[0].elements[0].bytes, "5-0");
  EXPECT_EQ(entries.value().elements[1].elements[0].bytes, "6-0");

  // A refused command fails the batch before anything is written.
  std::string const marker = unique_prefix() + "never";
  auto refused = run_batch(*client, {command("SET", marker, "1"), Command("DEL")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().details, "At least one key is required.");
  auto absent = run(*client, command("EXISTS", marker));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent.value().integer, 0);
  EXPECT_TRUE(quit(*client));
}

// Many threads submit on one handle at once; every reply must be its own.
TEST(LiveStandalone, ConcurrentSubmissionMatchesEveryReplyToItsCommand) {
  KESTA_NEED_STANDALONE();
  Pool pool(4);
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::string const prefix = unique_prefix();
  std::atomic<int> outstanding{kThreads * kPerThread * 2};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::condition_variable all_done;

  auto finish_one = [&] {
    if (--outstanding == 0) {
      std::lock_guard lock(mutex);
      all_done.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = prefix + std::to_string(t) + ":" + std::to_string(i);
        std::string value = "v" + std::to_string(t * kPerThread + i);
        client->execute(command("SET", key, value), [&](redis::Result<Value> r) {
          if (!r || r.value().bytes != "OK") ++failed;
          finish_one();
        });
        client->execute(command("GET", key), [&, value](redis::Result<Value> r) {
          if (!r)
            ++failed;
          else if (r.value().bytes != value)
            ++wrong;
          finish_one();
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_done.wait_for(lock, kHangBound, [&] { return outstanding == 0; }));
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(quit(*client));
}

TEST(LiveStandalone, BlockingCommandHoldsTheCommandsBehindIt) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  auto other = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(connect(*other));
  std::string const list = unique_prefix() + "list";
  // Handlers of consecutive replies may run on different threads, so the
  // proof is not the order they run in: the ECHO behind the BLPOP can only
  // be answered once the push from the other client has freed the BLPOP.
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> echo_after_push;
  client->execute(command("BLPOP", list, "0").mark_blocking(), [](redis::Result<Value>) {});
  client->execute(command("ECHO", "behind"), [pushed, &echo_after_push](redis::Result<Value> r) {
    echo_after_push.set_value(r.ok() && pushed->load());
  });
  // Give the ECHO every chance to overtake before the BLPOP is freed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pushed->store(true);
  ASSERT_TRUE(run(*other, command("RPUSH", list, "x")));
  auto future = echo_after_push.get_future();
  ASSERT_EQ(future.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(quit(*client));
  EXPECT_TRUE(quit(*other));
}

// Off by default; when set, a command without a reply fails with the
// timeout and the connection goes on serving the ones behind it.
TEST(LiveStandalone, CommandTimeLimitWhenConfigured) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  Config config = LiveEnv::get().standalone();
  config.command_timeout = std::chrono::milliseconds(50);
  auto client = redis::make_client(pool.executor(), config);
  auto other = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(connect(*other));
  std::string const list = unique_prefix() + "list";
  // Not marked blocking: the plain command limit applies.
  auto popped = run(*client, command("BLPOP", list, "0"));
  ASSERT_FALSE(popped);
  EXPECT_EQ(popped.error().message(), "Timeout Error: Command timed out.");
  // Free the server-side wait; its late reply is dropped, not given to PING.
  ASSERT_TRUE(run(*other, command("RPUSH", list, "x")));
  auto ping = run(*client, command("ECHO", "after"));
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping.value().bytes, "after");
  EXPECT_TRUE(quit(*client));
  EXPECT_TRUE(quit(*other));
}

// A blocking command gets its block time before the command limit starts;
// one that blocks for good has no limit at all.
TEST(LiveStandalone, BlockingCommandsWaitTheirBlockTimeFirst) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  Config config = LiveEnv::get().standalone();
  config.command_timeout = std::chrono::milliseconds(300);
  auto client = redis::make_client(pool.executor(), config);
  auto other = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(connect(*other));
  std::string const list = unique_prefix() + "list";
  // Longer than the command limit alone; the server answers nil at 500 ms.
  auto timed =
      run(*client, command("BLPOP", list, "0.5").mark_blocking(std::chrono::milliseconds(500)));
  ASSERT_TRUE(timed) << timed.error().message();
  EXPECT_EQ(timed.value().type, redis::Type::Nil);

  auto forever = std::make_shared<std::promise<redis::Result<redis::Value>>>();
  auto outcome = forever->get_future();
  client->execute(
      command("BLPOP", list, "0").mark_blocking(),
      [forever](redis::Result<redis::Value> value) { forever->set_value(std::move(value)); });
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(900)), std::future_status::timeout);
  ASSERT_TRUE(run(*other, command("RPUSH", list, "x")));
  ASSERT_EQ(outcome.wait_for(kHangBound), std::future_status::ready);
  auto popped = outcome.get();
  ASSERT_TRUE(popped) << popped.error().message();
  EXPECT_TRUE(quit(*client));
  EXPECT_TRUE(quit(*other));
}

TEST(LiveStandalone, ReconnectsAfterTheServerKillsTheConnection) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  auto admin = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(connect(*admin));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto id = run(*client, command("CLIENT", "ID"));
    ASSERT_TRUE(id);
    auto killed = run(*admin, command("CLIENT", "KILL", "ID", std::to_string(id.value().integer)));
    ASSERT_TRUE(killed) << killed.error().message();
    EXPECT_EQ(killed.value().integer, 1);
    // Queued while the loss is noticed or during reconnection: it waits for
    // the new connection. Written on the dying one before the loss is seen,
    // it fails instead, since it is not a read; the next goes out anew.
    auto after = run(*client, command("CLIENT", "ID"));
    if (!after &&
        after.error().message().find("may or may not have been applied") != std::string::npos)
      after = run(*client, command("CLIENT", "ID"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_NE(after.value().integer, id.value().integer);
  }
  EXPECT_TRUE(quit(*client));
  EXPECT_TRUE(quit(*admin));
}

TEST(LiveStandalone, QuitStopsTheClientForGood) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  auto client = redis::make_client(pool.executor(), LiveEnv::get().standalone());
  ASSERT_TRUE(connect(*client));
  ASSERT_TRUE(run(*client, command("PING")));
  auto quitted = quit(*client);
  ASSERT_TRUE(quitted) << quitted.error().message();
  std::string const gone = "Unknown Error: Failed to send command to router.";
  auto after = run(*client, command("PING"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), gone);
  auto batch = run_batch(*client, {command("PING")});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), gone);
  auto again = quit(*client);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), gone);
}

TEST(LiveStandalone, QuitBeforeConnectingAndDroppedHandlesAreHarmless) {
  KESTA_NEED_STANDALONE();
  Pool pool;
  {
    auto never_run = redis::make_client(pool.executor(), LiveEnv::get().standalone());
    EXPECT_TRUE(quit(*never_run));
    auto after = run(*never_run, command("PING"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().details, "Failed to send command to router.");
  }
  {
    // Dropped while connected: the connection task keeps it alive.
    auto dropped = redis::make_client(pool.executor(), LiveEnv::get().standalone());
    ASSERT_TRUE(connect(*dropped));
    dropped->execute(command("PING"), [](redis::Result<Value>) {});
  }
}

}  // namespace
}  // namespace kesta::test
