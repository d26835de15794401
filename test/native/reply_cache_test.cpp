// The cache fed by hand: what it keeps, what it refuses to keep (a reply in
// flight when its key changed), what an invalidation or a flush drops, the
// bound in bytes, and what the plan makes of typed commands and of words.
#include "redis/cache/reply_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "command_table_fixtures.hpp"
#include "redis/cache/cache_plan.hpp"
#include "redis/commands/call_plan.hpp"
#include "redis/resp/parser.hpp"

namespace kesta::redis {
namespace {

// An entry is named by the reply shape and the command's words, while the key is passed to look_up
// separately, for invalidations to match.
std::string name_of(std::string_view key) {
  return ReplyCache::entry_name(ReplyShape::Scalar, std::string("GET ") + std::string(key));
}

// Reads `key` through `cache`: the hit's bytes, or "miss" after keeping
// `reply` under the ticket.
std::string read(ReplyCache& cache, std::string_view key, std::string const& reply) {
  // A lookup ends in a hit or, while the cache is open, in a ticket for the reply to come.
  auto looked = cache.look_up(name_of(key), key);
  if (looked.hit) return looked.hit->bytes;
  cache.keep(std::move(looked.ticket), Value::bulk(reply));
  return "miss";
}

// Builds the push Redis sends when tracked keys change: the word "invalidate", then an array of
// keys. The flush case below replaces that second element with null.
Value invalidate(std::vector<std::string> keys) {
  Value push;
  push.type = Type::Push;
  push.elements.push_back(Value::bulk("invalidate"));
  std::vector<Value> list;
  for (auto& key : keys) list.push_back(Value::bulk(std::move(key)));
  push.elements.push_back(Value::array(std::move(list)));
  return push;
}

TEST(ReplyCache, KeepsAReplyAndAnswersTheSameReadWithIt) {
  ReplyCache cache({}, "");
  EXPECT_EQ(read(cache, "k", "v1"), "miss");
  // "v2" is what a miss would have kept, so getting "v1" shows that the reply came from the cache.
  EXPECT_EQ(read(cache, "k", "v2"), "v1");
  CacheStats const stats = cache.stats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_GT(stats.bytes, 0u);
}

TEST(ReplyCache, TheShapeReadWithIsPartOfTheEntry) {
  ReplyCache cache({}, "");
  auto any = cache.look_up(ReplyCache::entry_name(ReplyShape::Any, "GET k"), "k");
  cache.keep(std::move(any.ticket), Value::bulk("whole"));
  // The same words read as another shape must miss, or a caller would get a reply shaped for
  // someone else.
  EXPECT_FALSE(cache.look_up(ReplyCache::entry_name(ReplyShape::Scalar, "GET k"), "k").hit);
  EXPECT_TRUE(cache.look_up(ReplyCache::entry_name(ReplyShape::Any, "GET k"), "k").hit);
}

// A change of the key between the read's miss and its reply keeps the reply
// out: [label, what happens while the read is in flight, kept afterwards].
TEST(ReplyCache, AReplyInFlightWhenItsKeyChangedIsNotKept) {
  struct Case {
    char const* label;
    void (*meanwhile)(ReplyCache&);
    bool kept;
  };
  Case const cases[] = {
      {"nothing", [](ReplyCache&) {}, true},
      {"another key", [](ReplyCache& c) { c.apply_push(invalidate({"other"})); }, true},
      {"its key",
       [](ReplyCache& c) {
         c.apply_push(invalidate({"other", "k"}));
       },
       false},
      {"own write", [](ReplyCache& c) { c.invalidate("k"); }, false},
      {"flush (null list)",
       [](ReplyCache& c) {
         Value push = invalidate({});
         push.elements[1] = Value::nil();
         c.apply_push(push);
       },
       false},
      {"lost connection", [](ReplyCache& c) { c.drop_all(); }, false},
  };
  for (Case const& each : cases) {
    ReplyCache cache({}, "");
    // The order is the point: the ticket is taken first, then the change happens, then the reply
    // arrives. Changing the key before look_up would test nothing.
    auto looked = cache.look_up(name_of("k"), "k");
    ASSERT_TRUE(looked.ticket) << each.label;
    each.meanwhile(cache);
    cache.keep(std::move(looked.ticket), Value::bulk("v"));
    EXPECT_EQ(cache.stats().entries, each.kept ? 1u : 0u) << each.label;
    // The next read takes a ticket that counts.
    EXPECT_EQ(read(cache, "k", "v2"), each.kept ? "v" : "miss") << each.label;
    // Shows that only the ticket in flight was spoiled. After "its key" the second read misses and
    // keeps "v2", and this one hits it; after "nothing" both reads get "v".
    EXPECT_EQ(read(cache, "k", "v3"), each.kept ? "v" : "v2") << each.label;
  }
}

TEST(ReplyCache, AnInvalidationDropsEveryEntryOfItsKey) {
  ReplyCache cache({}, "");
  for (char const* field : {"a", "b", "c"}) {
    // Three different names share the key "h", as three fields of one hash would.
    auto looked = cache.look_up(std::string("HGET h ") + field, "h");
    cache.keep(std::move(looked.ticket), Value::bulk(field));
  }
  read(cache, "other", "x");
  EXPECT_EQ(cache.stats().entries, 4u);
  EXPECT_TRUE(cache.apply_push(invalidate({"h"})));
  EXPECT_EQ(cache.stats().entries, 1u);
  // Entries are counted, not pushes: one push naming "h" dropped three of the four entries.
  EXPECT_EQ(cache.stats().invalidations, 3u);
  // Other pushes are not its business.
  Value message;
  message.type = Type::Push;
  message.elements = {Value::bulk("message"), Value::bulk("ch"), Value::bulk("m")};
  EXPECT_FALSE(cache.apply_push(message));
}

TEST(ReplyCache, TheBoundInBytesHoldsAndTheLeastRecentlyUsedGoFirst) {
  std::size_t const bound = 64 * 1024;
  ReplyCache cache({bound, {}}, "");
  std::string const value(1024, 'x');
  read(cache, "k0", value);
  // 199 further values of 1 KiB cannot fit in 64 KiB, so evictions are certain. The bound is
  // checked after each round, not just at the end.
  for (int i = 1; i < 200; ++i) {
    read(cache, "k" + std::to_string(i), value);
    read(cache, "k0", value);  // kept in use
    EXPECT_LE(cache.stats().bytes, bound);
  }
  CacheStats const stats = cache.stats();
  EXPECT_GT(stats.evictions, 0u);
  // "k0" was read after each insertion and so was never the least recently used; "k1" was not read
  // again and had to go.
  EXPECT_EQ(read(cache, "k0", "new"), value);
  EXPECT_EQ(read(cache, "k1", "new"), "miss");
  // An entry larger than the whole bound is never kept.
  read(cache, "huge", std::string(bound, 'y'));
  // The value alone fills the bound, and its name and bookkeeping come on top, so the read before
  // this kept nothing.
  EXPECT_EQ(read(cache, "huge", "again"), "miss");
  EXPECT_LE(cache.stats().bytes, bound);
}

TEST(ReplyCache, DroppedTicketsAndCloseLeaveNothingBehind) {
  ReplyCache cache({}, "");
  { auto unanswered = cache.look_up(name_of("k"), "k"); }
  // A ticket destroyed without a reply must give back whatever was counted for it, or failed reads
  // would slowly fill the bound.
  EXPECT_EQ(cache.stats().bytes, 0u);
  read(cache, "k", "v");
  auto in_flight = cache.look_up(name_of("j"), "j");
  cache.close();
  // The reply arrives after close, so its ticket no longer counts and nothing is stored.
  cache.keep(std::move(in_flight.ticket), Value::bulk("late"));
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().bytes, 0u);
  auto after = cache.look_up(name_of("k"), "k");
  EXPECT_FALSE(after.hit);
  // A closed cache hands out neither a hit nor a ticket, so callers must check the ticket before
  // they rely on it.
  EXPECT_FALSE(after.ticket);
}

TEST(ReplyCache, TtlMakesAnOldEntryAMiss) {
  ReplyCache cache({std::size_t{1} << 20, std::chrono::milliseconds(1)}, "");
  read(cache, "k", "v");
  // Waits on the cache's own clock for 3 ms, past the 1 ms lifetime, so the entry is surely too
  // old at the next read.
  auto const until = ReplyCache::Clock::now() + std::chrono::milliseconds(3);
  while (ReplyCache::Clock::now() < until) {
  }
  EXPECT_EQ(read(cache, "k", "v2"), "miss");
  // An entry dropped for its age counts as an eviction, not as an invalidation.
  EXPECT_EQ(cache.stats().evictions, 1u);
}

TEST(ReplyCache, ValueFootprintCountsNestedElements) {
  Value flat = Value::bulk(std::string(100, 'x'));
  Value nested = Value::array({Value::array({flat, flat}), flat});
  EXPECT_GE(value_footprint(flat), sizeof(Value) + 100);
  // Five values: the outer array, the inner one and three copies of flat, whose strings add 3 *
  // 100 bytes. It is a lower bound because a string may reserve more than it holds.
  EXPECT_GE(value_footprint(nested), 5 * sizeof(Value) + 300);
}

TEST(CachePlan, TypedCommandsAreReadsOfOneKeyOrWritesThatDropTheirKeys) {
  ReplyCache cache({}, "app:");
  Command get("GET");
  get.key("k");
  get.expect_reply(ReplyShape::Scalar);
  auto read_plan = typed_read(cache, get);
  ASSERT_TRUE(read_plan);
  // The prefix is part of the cached key, so it matches the key as the server names it in
  // invalidations.
  EXPECT_EQ(read_plan->key, "app:k");
  EXPECT_NE(read_plan->name.find("app:k"), std::string::npos);
  cache.keep(cache.look_up(read_plan->name, read_plan->key).ticket, Value::bulk("v"));
  ASSERT_EQ(cache.stats().entries, 1u);

  Command exists("EXISTS");
  exists.key("a").key("b");
  EXPECT_FALSE(typed_read(cache, exists));  // two keys
  EXPECT_EQ(cache.stats().entries, 1u);     // and no write

  Command set("SET");
  set.key("k").arg("v");
  // An empty plan is not the whole result: for a write, typed_read also drops the entries of its
  // keys. It must therefore be called for writes too, or "k" would go on answering with the old
  // value.
  EXPECT_FALSE(typed_read(cache, set));
  EXPECT_EQ(cache.stats().entries, 0u);
}

std::vector<Value> info_reply() {
  Parser parser;
  Value reply;
  parser.feed(fixtures::kCommandInfoResp2, reply);
  return {std::move(reply)};
}

TEST(CachePlan, WordsAreJudgedByTheTable) {
  CommandTable table;
  learn_command_info(table,
                     {"GET", "XREAD", "EVAL", "SPUBLISH", "SORT", "DBSIZE", "OBJECT", "SCRIPT"},
                     info_reply());
  ReplyCache cache({}, "");
  // A failed ASSERT leaves only this lambda, not the test, and the entry count checked in the loop
  // then shows the gap.
  auto fill = [&] {
    auto plan = words_read(cache, table, {"GET", "k"});
    ASSERT_TRUE(plan);
    cache.keep(cache.look_up(plan->name, plan->key).ticket, Value::bulk("v"));
  };
  // [words, answered from the cache, the entry survives]
  struct Case {
    std::vector<std::string> words;
    bool cacheable;
    bool survives;
  };
  Case const cases[] = {
      {{"GET", "k"}, true, true},
      {{"DBSIZE"}, false, true},                      // keyless read
      {{"XREAD", "STREAMS", "k", "0"}, false, true},  // a read, not of one key only
      {{"SORT", "k", "STORE", "d"}, false, false},    // writes k's neighbour: keys known
      {{"INCR", "k"}, false, false},                  // not looked up yet: anything
  };
  for (Case const& each : cases) {
    // Each case starts from exactly one entry, the one for GET k, so a count of 1 afterwards means
    // it survived.
    cache.drop_all();
    fill();
    // The call both decides and acts: words that may write drop entries even though no plan is
    // returned. INCR is not among the commands learned above, so it is treated as a possible
    // write.
    EXPECT_EQ(words_read(cache, table, each.words).has_value(), each.cacheable)
        << each.words.front();
    EXPECT_EQ(cache.stats().entries == 1, each.survives) << each.words.front();
  }
}

}  // namespace
}  // namespace kesta::redis

namespace kesta::redis {
namespace {

// The JavaScript thread looks up and drops its writes' keys while the
// client's loop keeps replies and applies invalidations: run under TSan.
TEST(ReplyCache, TwoThreadsAtOnce) {
  ReplyCache cache({std::size_t{256} << 10, {}}, "");
  // Tickets pass from this thread to the loop through this list. The mutex guards the list alone;
  // calls on the cache are left to the cache's own locking.
  std::vector<CacheTicket> handed;
  std::mutex handed_mutex;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    int i = 0;
    // Runs at least 1000 rounds even if the other thread is done first, so drop_all is called at
    // rounds 0 and 500 at the least.
    while (!done.load() || i < 1000) {
      std::vector<CacheTicket> taken;
      {
        std::lock_guard lock(handed_mutex);
        taken.swap(handed);
      }
      // Done after the list's lock is released, so lookups and invalidations can run on the other
      // thread meanwhile.
      for (CacheTicket& ticket : taken) cache.keep(std::move(ticket), Value::bulk("v"));
      // Invalidates k0 to k49 while lookups use k0 to k99, so the upper half is dropped only by
      // drop_all or the bound, and hits stay possible.
      cache.apply_push(invalidate({"k" + std::to_string(i % 50)}));
      if (i % 500 == 0) cache.drop_all();
      ++i;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    std::string const key = "k" + std::to_string(i % 100);
    auto looked = cache.look_up(name_of(key), key);
    if (looked.ticket) {
      std::lock_guard lock(handed_mutex);
      handed.push_back(std::move(looked.ticket));
    }
    if (i % 7 == 0) cache.invalidate("k" + std::to_string(i % 13));
  }
  done = true;
  loop.join();
  {
    std::lock_guard lock(handed_mutex);
    // Tickets handed over after the loop's last swap are given up here, before the bytes are
    // measured, so no unanswered read is counted.
    handed.clear();
  }
  CacheStats const stats = cache.stats();
  EXPECT_LE(stats.bytes, std::size_t{256} << 10);
  // Each lookup counts once, as a hit or a miss, so a lost update between the threads would show
  // in this sum.
  EXPECT_EQ(stats.hits + stats.misses, 20000u);
  cache.drop_all();
  EXPECT_EQ(cache.stats().bytes, 0u);
}

}  // namespace
}  // namespace kesta::redis
