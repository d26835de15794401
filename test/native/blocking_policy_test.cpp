// Which generic calls go to a blocking connection.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "redis/blocking/policy.hpp"

namespace kesta::redis {
namespace {

// The table flag alone doesn't settle the answer: XREAD is flagged yet needs BLOCK, while WAIT
// blocks without being flagged. Names and options match in either case.
TEST(BlockingPolicy, FlagBlockAndWaitDecide) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    // `flagged` is an input, what the command table would say; `blocking` is the expected answer.
    bool flagged;
    bool blocking;
  };
  std::vector<Case> const cases = {
      {"BLPOP", {"q", "0"}, true, true},
      {"bzpopmin", {"z", "1.5"}, true, true},
      {"GET", {"k"}, false, false},
      {"XREAD", {"COUNT", "1", "STREAMS", "s", "0"}, true, false},  // flagged, no BLOCK
      {"xread", {"block", "100", "STREAMS", "s", "$"}, true, true},
      {"XREADGROUP", {"GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}, true, true},
      {"XREADGROUP",
       {"GROUP", "g", "c", "STREAMS", "block", ">"},
       true,
       false},  // a key named block
      {"WAIT", {"1", "0"}, false, true},
      {"waitaof", {"1", "0", "0"}, false, true},
      {"MODULE.BLOCKING", {}, true, true},  // whatever the table flags
  };
  for (Case const& c : cases) {
    EXPECT_EQ(runs_on_blocking_connection(c.name, c.args, c.flagged), c.blocking) << c.name;
    // The same call again as one word list with the name first, such as BLPOP q 0. Both overloads
    // must give the same answer.
    std::vector<std::string> words{std::string(c.name)};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runs_on_blocking_connection(words, c.flagged), c.blocking) << c.name;
  }
  // An empty list has no command name, so even a set flag doesn't make it blocking.
  EXPECT_FALSE(runs_on_blocking_connection(std::vector<std::string>{}, true));
  for (std::string_view name : {"blpop", "BRPOPLPUSH", "BZMPOP"})
    EXPECT_TRUE(blocking_by_name(name));
  // XREAD and WAIT are not blocking by name alone, although the full decision above can send both
  // to a blocking connection. BLPOPX shows that the whole name must match, not a prefix.
  for (std::string_view name : {"LPOP", "XREAD", "WAIT", "BLPOPX"})
    EXPECT_FALSE(blocking_by_name(name));
}

// XREAD and XREADGROUP by their grammar: an option's own arguments are never
// taken for options, whatever they are named.
TEST(BlockingPolicy, StreamReadsByTheirGrammar) {
  // There is no flag here: every case is run as flagged, so a false result comes from the
  // arguments alone.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    bool blocking;
  };
  // In the NOACK case, GROUP takes g and c, NOACK takes nothing and COUNT takes "streams", so the
  // next word, "block", is a real option and the call blocks. Options end at STREAMS; what follows
  // are keys and ids. A form the grammar refuses, such as GROUP in XREAD or the unknown WHAT,
  // gives false even with a BLOCK later on.
  std::vector<Case> const cases = {
      {"XREADGROUP", {"GROUP", "streams", "c1", "BLOCK", "2000", "STREAMS", "s", ">"}, true},
      {"XREADGROUP", {"GROUP", "g", "streams", "BLOCK", "2000", "STREAMS", "s", ">"}, true},
      {"XREADGROUP", {"GROUP", "block", "count", "STREAMS", "s", ">"}, false},
      {"XREADGROUP",
       {"GROUP", "g", "c", "NOACK", "COUNT", "streams", "block", "0", "STREAMS", "s", ">"},
       true},
      {"xreadgroup", {"noack", "group", "g", "c", "block", "5", "streams", "s", ">"}, true},
      {"XREAD", {"COUNT", "block", "STREAMS", "s", "0"}, false},  // a count named block
      {"XREAD", {"COUNT", "streams", "BLOCK", "10", "STREAMS", "s", "$"}, true},
      {"XREAD", {"STREAMS", "BLOCK", "0"}, false},  // a key named BLOCK
      {"XREAD", {"GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", "$"}, false},  // refused
      {"XREAD", {"NOACK", "BLOCK", "0", "STREAMS", "s", "$"}, false},            // refused
      {"XREADGROUP", {"GROUP", "g", "c", "STREAMS"}, false},  // STREAMS with nothing
      {"XREADGROUP", {"GROUP", "g", "c", "BLOCK"}, false},    // BLOCK with nothing
      {"XREADGROUP", {"GROUP", "g"}, false},                  // GROUP short of a word
      {"XREADGROUP", {"GROUP", "g", "c", "WHAT", "BLOCK", "0", "STREAMS", "s", ">"}, false},
  };
  for (Case const& c : cases) {
    // Many cases share a name, so the failure message shows the whole command to tell which one
    // broke.
    std::string line(c.name);
    for (std::string_view arg : c.args) line.append(" ").append(arg);
    EXPECT_EQ(runs_on_blocking_connection(c.name, c.args, true), c.blocking) << line;
  }
}

}  // namespace
}  // namespace kesta::redis
