/*
 * Checks how processor quotas are read from text and how a seat counter shares out its seats. Both
 * readers divide quota by period and round down, with one as the least result, and give nothing
 * when the text sets no usable limit. The counter offers one seat fewer than its processors, and a
 * returned seat can be taken again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "binding/bridge/processor_quota.hpp"
#include "binding/bridge/spin_seats.hpp"

namespace kesta::binding {
namespace {

TEST(ProcessorQuota, ReadsWholeProcessorsFromCpuMax) {
  struct Case {
    std::string text;
    std::optional<unsigned> expected;
  };
  Case const cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"250000 100000", 2u},
      {"50000 100000\n", 1u},  // half a processor still runs one thread
      {"100000", std::nullopt},
      {"", std::nullopt},
      {"-5 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"abc 100000", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(quota_from_cpu_max(c.text), c.expected) << c.text;
}

TEST(ProcessorQuota, ReadsTheOlderQuotaAndPeriodPair) {
  EXPECT_EQ(quota_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_from_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(quota_from_cfs("10000", "100000"), 1u);
  EXPECT_EQ(quota_from_cfs("", "100000"), std::nullopt);
}

TEST(SpinSeats, OneProcessorLeavesNoSeatAndMoreLeaveAllButOne) {
  SpinSeats lone(1);
  EXPECT_FALSE(lone.take());
  // Zero less one must not wrap round to a huge number of seats.
  SpinSeats none(0);
  EXPECT_FALSE(none.take());

  SpinSeats three(3);
  EXPECT_TRUE(three.take());
  EXPECT_TRUE(three.take());
  EXPECT_FALSE(three.take());
  three.give_back();
  EXPECT_TRUE(three.take());
}

}  // namespace
}  // namespace kesta::binding
