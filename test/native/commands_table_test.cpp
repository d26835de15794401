// The command table without a server: COMMAND INFO replies in both
// protocols parsed from bytes, keys found from their specifications, the
// refused commands, and replies of several nodes combined by their tips.
#include <gtest/gtest.h>

#include <map>

#include "redis/command.hpp"
#include "redis/commands/command_info.hpp"
#include "redis/commands/command_table.hpp"
#include "redis/commands/key_finder.hpp"
#include "redis/commands/refused_commands.hpp"
#include "redis/commands/reply_combiner.hpp"
#include "redis/resp/parser.hpp"
#include "test/native/command_table_fixtures.hpp"

namespace kesta::redis {
namespace {

using Words = std::vector<std::string>;

// Feeds the whole reply in one call and expects exactly one complete frame with no bytes left
// over. An entry that does not parse fails the test but is skipped, so the remaining entries still
// reach the table.
std::map<std::string, CommandInfo> parse_table(std::string_view bytes) {
  Parser parser;
  Value reply;
  auto step = parser.feed(bytes, reply);
  EXPECT_EQ(step.status, Parser::Status::Frame);
  EXPECT_EQ(step.consumed, bytes.size());
  std::map<std::string, CommandInfo> table;
  for (Value const& entry : reply.elements) {
    auto info = parse_command_info(entry);
    EXPECT_TRUE(info.has_value());
    // The std::move here is only a cast; the pair builds its key first, so the name is copied
    // before the info is moved from.
    if (info) table.emplace(info->name, std::move(*info));
  }
  return table;
}

// Positions index the full argument list with the command name at 0, so they can be used on args
// directly. The keys come back in the order the finder reports them.
std::vector<std::string> keys_of(CommandInfo const& info, Words const& args) {
  std::vector<std::string> keys;
  for (std::size_t at : find_keys(info, args).positions) keys.push_back(args[at]);
  return keys;
}

class CommandTableBothProtocols : public testing::TestWithParam<std::string_view> {};

TEST_P(CommandTableBothProtocols, FlagsTipsAndSubcommands) {
  auto table = parse_table(GetParam());
  // The count is asserted before the lookups because operator[] inserts a blank entry for a
  // missing name, which would then be compared as if it had been parsed.
  ASSERT_EQ(table.size(), 8u);
  EXPECT_TRUE(table["get"].readonly);
  EXPECT_FALSE(table["get"].blocking);
  EXPECT_FALSE(table["eval"].readonly);
  EXPECT_TRUE(table["xread"].blocking);
  EXPECT_TRUE(table["xread"].readonly);
  EXPECT_EQ(table["dbsize"].request_policy, RequestPolicy::AllShards);
  EXPECT_EQ(table["dbsize"].response_policy, ResponsePolicy::AggSum);
  EXPECT_EQ(table["get"].request_policy, RequestPolicy::Default);
  // A subcommand is looked up by its bare name in either case, while its own name keeps the
  // container in front: ENCODING finds object|encoding.
  CommandInfo const* encoding = table["object"].subcommand("ENCODING");
  ASSERT_NE(encoding, nullptr);
  EXPECT_EQ(encoding->name, "object|encoding");
  EXPECT_TRUE(encoding->readonly);
  EXPECT_EQ(table["object"].subcommand("nosuch"), nullptr);
  CommandInfo const* exists = table["script"].subcommand("exists");
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->request_policy, RequestPolicy::AllShards);
  EXPECT_EQ(exists->response_policy, ResponsePolicy::AggLogicalAnd);
  CommandTraits traits = traits_of(&table["object"], "encoding");
  EXPECT_TRUE(traits.known && traits.readonly);
  // The traits point at the very entry inside the table, not at a copy, so the table has to
  // outlive them.
  EXPECT_EQ(traits.info, encoding);
  EXPECT_FALSE(traits_of(nullptr, "").known);
}

TEST_P(CommandTableBothProtocols, KeysFromEverySearchKind) {
  auto table = parse_table(GetParam());
  EXPECT_EQ(keys_of(table["get"], {"GET", "k"}), (Words{"k"}));
  // keyword STREAMS, then a range over half of what follows
  EXPECT_EQ(keys_of(table["xread"], {"XREAD", "COUNT", "2", "streams", "a", "b", "0", "0"}),
            (Words{"a", "b"}));
  // Without the word STREAMS the search has no starting point, and the result is an empty list. In
  // the call above, streams is at 3 and four words follow, so the first half, positions 4 and 5,
  // are keys and the two IDs are not.
  EXPECT_EQ(keys_of(table["xread"], {"XREAD", "COUNT", "2"}), Words{});
  // keynum: the count, then that many keys
  EXPECT_EQ(keys_of(table["eval"], {"EVAL", "s", "2", "a", "b", "argv"}), (Words{"a", "b"}));
  // A count of 0 is valid and yields no keys, so argv is not mistaken for one. With a count of 2
  // at position 2, the keys are at 3 and 4.
  EXPECT_EQ(keys_of(table["eval"], {"EVAL", "s", "0", "argv"}), Words{});
  // not_key: the channel decides the slot all the same
  EXPECT_EQ(keys_of(table["spublish"], {"SPUBLISH", "ch", "m"}), (Words{"ch"}));
  // The flag is kept beside the position, so a caller can tell a channel from a real key even
  // though both are returned by the search.
  EXPECT_TRUE(table["spublish"].key_specs.front().not_key);
  EXPECT_EQ(keys_of(*table["object"].subcommand("encoding"), {"OBJECT", "ENCODING", "k"}),
            (Words{"k"}));
  EXPECT_EQ(keys_of(table["dbsize"], {"DBSIZE"}), Words{});
  // SORT's BY and GET patterns are an incomplete specification
  FoundKeys sort = find_keys(table["sort"], {"SORT", "l", "BY", "w*", "STORE", "d"});
  // An incomplete result means there may be keys beyond the positions found, so it must not be
  // taken as the full list.
  EXPECT_FALSE(sort.complete);
  EXPECT_TRUE(find_keys(table["get"], {"GET", "k"}).complete);
}

INSTANTIATE_TEST_SUITE_P(Protocols, CommandTableBothProtocols,
                         testing::Values(fixtures::kCommandInfoResp2, fixtures::kCommandInfoResp3));

TEST(CommandTable, UnknownAndMalformedEntries) {
  EXPECT_FALSE(parse_command_info(Value::nil()));
  EXPECT_FALSE(parse_command_info(Value::array({Value::integer_value(1)})));
}

// With no key specifications the finder falls back to first, last and step. A last key of -1 means
// the final argument: five words with step 2 from 1 give positions 1 and 3, since 5 is past the
// end.
TEST(CommandTable, OlderFieldsWithoutSpecifications) {
  CommandInfo info;
  info.first_key = 1;
  info.last_key = -1;
  info.key_step = 2;
  EXPECT_EQ(keys_of(info, {"MSETLIKE", "a", "1", "b", "2"}), (Words{"a", "b"}));
  // The movable flag overrides the fixed positions: the same fields no longer promise that all
  // keys were found.
  info.movablekeys = true;
  EXPECT_FALSE(find_keys(info, {"X", "a"}).complete);
}

TEST(CommandTable, SlotOfKeys) {
  EXPECT_FALSE(choose_slot({}).slot);
  SlotChoice same = choose_slot({"{t}a", "{t}b"});
  EXPECT_EQ(same.slot, key_slot("t"));
  EXPECT_FALSE(same.conflict);
  // A repeated key is no conflict, as both copies hash alike. The conflict holds the two differing
  // slots in key order, here that of a and then that of b.
  SlotChoice apart = choose_slot({"a", "a", "b"});
  ASSERT_TRUE(apart.conflict);
  EXPECT_EQ(apart.conflict->first, key_slot("a"));
  EXPECT_EQ(apart.conflict->second, key_slot("b"));
  EXPECT_NE(cross_slot_details(1, 2).find("(1 and 2)"), std::string::npos);
}

TEST(CommandTable, RefusedCommands) {
  EXPECT_TRUE(refusal_of({"select", "1"}));
  // CLIENT is refused by its subcommand and not as a whole: REPLY is turned down in any mix of
  // case, ID goes through.
  EXPECT_TRUE(refusal_of({"Client", "Reply", "off"}));
  EXPECT_FALSE(refusal_of({"CLIENT", "ID"}));
  EXPECT_FALSE(refusal_of({"GET", "k"}));
  EXPECT_NE(refusal_of({"EXEC"})->find("transaction"), std::string::npos);
  EXPECT_NE(refusal_of({"quit"})->find("quit()"), std::string::npos);
}

// Numbers the nodes from 1 in the order of the values, so the first reply belongs to h:1. The
// values are moved out of the vector, which is why it is taken by value.
std::vector<NodeReply> replies(std::vector<Value> values) {
  std::vector<NodeReply> out;
  int port = 1;
  for (Value& v : values) out.push_back({"h:" + std::to_string(port++), std::move(v)});
  return out;
}

TEST(ReplyCombiner, EveryTip) {
  using V = Value;
  auto ints = [](std::int64_t a, std::int64_t b, std::int64_t c) {
    return replies({V::integer_value(a), V::integer_value(b), V::integer_value(c)});
  };
  EXPECT_EQ(combine_replies(ResponsePolicy::AggSum, ints(1, 2, 3)).value().integer, 6);
  EXPECT_EQ(combine_replies(ResponsePolicy::AggMin, ints(4, 2, 3)).value().integer, 2);
  EXPECT_EQ(combine_replies(ResponsePolicy::AggMax, ints(4, 2, 9)).value().integer, 9);
  EXPECT_EQ(combine_replies(ResponsePolicy::AggLogicalAnd, ints(1, 0, 1)).value().integer, 0);
  EXPECT_EQ(combine_replies(ResponsePolicy::AggLogicalOr, ints(0, 0, 1)).value().integer, 1);
  // element by element (SCRIPT EXISTS)
  auto flags = replies({V::array({V::integer_value(1), V::integer_value(1)}),
                        V::array({V::integer_value(1), V::integer_value(0)})});
  // Arrays are combined position by position: 1 and 1 give 1, then 1 and 0 give 0. The result
  // keeps the length of the inputs instead of collapsing to one number.
  Value both = combine_replies(ResponsePolicy::AggLogicalAnd, std::move(flags)).value();
  ASSERT_EQ(both.elements.size(), 2u);
  EXPECT_EQ(both.elements[0].integer, 1);
  EXPECT_EQ(both.elements[1].integer, 0);
  // one error fails all_succeeded and the aggregates; one_succeeded skips it
  auto mixed = [] { return replies({V::error("ERR one"), V::simple("OK")}); };
  EXPECT_EQ(combine_replies(ResponsePolicy::AllSucceeded, mixed()).error().details, "ERR one");
  EXPECT_EQ(combine_replies(ResponsePolicy::OneSucceeded, mixed()).value().bytes, "OK");
  EXPECT_FALSE(combine_replies(ResponsePolicy::AggSum, mixed()));
  // When no node succeeded there is nothing to skip to, and the combined result is an error as
  // well.
  EXPECT_FALSE(combine_replies(ResponsePolicy::OneSucceeded,
                               replies({V::error("ERR a"), V::error("ERR b")})));
  // no tip: arrays joined; special: by node
  auto keys = replies({V::array({V::bulk("a")}), V::array({V::bulk("b"), V::bulk("c")})});
  // The arrays are flattened into one list, 1 + 2 = 3 elements, rather than nested by node.
  EXPECT_EQ(combine_replies(ResponsePolicy::Default, std::move(keys)).value().elements.size(), 3u);
  Value by_node = combine_replies(ResponsePolicy::Special, mixed()).value();
  // A map stores keys and values alternately in elements, so 0 is the first address and 1 its
  // reply. An error stays in place as that node's value and does not fail the whole result.
  ASSERT_EQ(by_node.type, Type::Map);
  EXPECT_EQ(by_node.elements[0].bytes, "h:1");
  EXPECT_TRUE(by_node.elements[1].is_error());
}

}  // namespace
}  // namespace kesta::redis
