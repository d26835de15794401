// What one write holds: short requests coalesced into one buffer, a long one
// written from its own string, in the order they waited.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "redis/wire/multiplexer.hpp"
#include "redis/wire/write_plan.hpp"

namespace kesta::redis {
namespace {

RequestPtr request(std::string wire, bool asking = false) {
  auto r = std::make_shared<Request>();
  r->commands = std::move(wire);
  r->asking = asking;
  return r;
}

// The views point at memory the plan refers to, not at copies, so read them only while the plan
// and its requests are unchanged.
std::vector<std::string_view> parts_of(WritePlan& plan) {
  std::vector<std::string_view> parts;
  plan.for_each([&](std::string_view part) { parts.push_back(part); });
  return parts;
}

TEST(MuxWritePlan, ALongRequestIsWrittenFromItsOwnBytes) {
  std::string const ping = "*1\r\n$4\r\nPING\r\n";
  std::string const asking(kAskingCommand);
  // kInPlace is itself the smallest long size: exactly that many bytes go out in place, while the
  // last case, one byte less, is copied.
  std::string const long_wire(WritePlan::kInPlace, 'x');
  struct Case {
    std::string_view label;
    std::vector<RequestPtr> requests;
    std::vector<std::string> copied;  // each part's bytes; "" marks a long one's
  };
  // A long request splits the copied bytes around it. In "two long ones" the ASKING prefix and the
  // ping between them share one copied part, so three requests make three parts.
  std::vector<Case> const cases = {
      {"short ones together", {request(ping), request(ping)}, {ping + ping}},
      {"a long one alone", {request(long_wire)}, {""}},
      {"between short ones", {request(ping), request(long_wire), request(ping)}, {ping, "", ping}},
      {"ASKING copied before it", {request(long_wire, true)}, {asking, ""}},
      {"two long ones",
       {request(long_wire), request(ping, true), request(long_wire)},
       {"", asking + ping, ""}},
      {"one byte short of long",
       {request(std::string(WritePlan::kInPlace - 1, 's'))},
       {std::string(WritePlan::kInPlace - 1, 's')}},
  };
  for (Case const& c : cases) {
    Multiplexer mux;
    std::string joined;
    for (RequestPtr const& r : c.requests) {
      mux.push(r);
      // The reference bytes come from each request's own append_wire, so the joined parts are
      // checked for order and for a missing or doubled ASKING prefix.
      r->append_wire(joined);
    }
    WritePlan plan;
    EXPECT_EQ(mux.prepare_write(plan), c.requests.size()) << c.label;
    std::vector<std::string_view> const parts = parts_of(plan);
    ASSERT_EQ(parts.size(), c.copied.size()) << c.label;
    std::string written;
    // Index of the request to try next as the long one. Short requests are skipped by size: in
    // "between short ones" it moves from 0 to 1 before part 1 is compared.
    std::size_t next_long = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      written.append(parts[i]);
      if (!c.copied[i].empty()) {
        EXPECT_EQ(parts[i], c.copied[i]) << c.label << " part " << i;
        continue;
      }
      while (c.requests[next_long]->commands.size() < WritePlan::kInPlace) ++next_long;
      // Equal bytes would also pass for a copy, so the addresses are compared: the part must start
      // at the request's own string.
      EXPECT_EQ(parts[i].data(), c.requests[next_long++]->commands.data()) << c.label;
    }
    EXPECT_EQ(written, joined) << c.label;
    // Requests are counted here, not parts: two short ones make one part but count as 2.
    EXPECT_EQ(mux.written_count(), c.requests.size()) << c.label;
  }
}

TEST(MuxWritePlan, ClearLetsTheRequestsAndABigBufferGo) {
  WritePlan plan;
  auto long_one = request(std::string(WritePlan::kInPlace, 'x'));
  plan.add(long_one);
  for (int i = 0; i < 100; ++i) plan.add(request(std::string(1000, 's')));
  // One reference is the local variable's, the other the plan's, which keeps the long string alive
  // until the write is over.
  EXPECT_EQ(long_one.use_count(), 2);
  plan.clear(1 << 20);
  EXPECT_EQ(long_one.use_count(), 1);
  EXPECT_TRUE(plan.empty());
  EXPECT_TRUE(parts_of(plan).empty());
  plan.add(request(std::string(2000, 's')));
  plan.clear(1000);  // grown past what is kept: freed
  // After its buffer was freed the plan must take requests again, with nothing left of the 2000
  // bytes before.
  plan.add(request("*1\r\n$4\r\nPING\r\n"));
  EXPECT_EQ(parts_of(plan), std::vector<std::string_view>{"*1\r\n$4\r\nPING\r\n"});
}

}  // namespace
}  // namespace kesta::redis
