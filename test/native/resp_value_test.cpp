/*
 * Pins down how find_error searches a reply: depth first in element order, so a nested error comes
 * before a later one at the top, and nullptr when there is none.
 */
#include <gtest/gtest.h>

#include "redis/resp/value.hpp"

namespace kesta::redis {
namespace {

TEST(FindError, FirstErrorInElementOrder) {
  Value bulk_error;
  bulk_error.type = Type::BulkError;
  bulk_error.bytes = "SECOND";

  auto reply =
      Value::array({Value::integer_value(1),
                    Value::array({Value::bulk("x"), Value::error("FIRST nested")}), bulk_error});
  auto const* found = find_error(reply);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bytes, "FIRST nested");

  EXPECT_EQ(find_error(Value::error("E"))->bytes, "E");
  EXPECT_EQ(find_error(Value::array({Value::nil(), bulk_error}))->bytes, "SECOND");
  EXPECT_EQ(find_error(Value::map({Value::bulk("k"), Value::array({})})), nullptr);
  // The type decides, not the text: a bulk string is data.
  EXPECT_EQ(find_error(Value::bulk("-ERR looks like one")), nullptr);
}

}  // namespace
}  // namespace kesta::redis
