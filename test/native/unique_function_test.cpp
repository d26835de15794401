// The move-only function that carries every completion handler: small
// callables live inside it, larger ones on the heap, and either kind is
// called, moved and destroyed exactly once.
#include "redis/unique_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>

namespace {

using kesta::redis::UniqueFunction;

// Counts live copies through a shared counter; `Padding` sets its size.
template <std::size_t Padding>
struct Counted {
  std::shared_ptr<int> live;
  std::array<char, Padding> padding{};
  explicit Counted(std::shared_ptr<int> counter) : live(std::move(counter)) { ++*live; }
  Counted(Counted&& other) noexcept : live(other.live), padding(other.padding) { ++*live; }
  Counted(Counted const&) = delete;
  ~Counted() { --*live; }
  int operator()(int x) { return x + 1; }
};

template <class Callable>
void check_lifetime() {
  auto live = std::make_shared<int>(0);
  {
    UniqueFunction<int(int)> first{Callable(live)};
    EXPECT_EQ(*live, 1);
    EXPECT_EQ(first(1), 2);
    UniqueFunction<int(int)> second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT: a moved-from function is empty
    ASSERT_TRUE(second);
    EXPECT_EQ(second(2), 3);
    EXPECT_EQ(*live, 1);
    UniqueFunction<int(int)> third;
    third = std::move(second);
    EXPECT_EQ(*live, 1);
    third = nullptr;
    EXPECT_EQ(*live, 0);
    EXPECT_FALSE(third);
    third = UniqueFunction<int(int)>{Callable(live)};
    EXPECT_EQ(*live, 1);
  }
  EXPECT_EQ(*live, 0);
}

TEST(UniqueFunction, SmallCallablesLiveInsideAndLargeOnesOnTheHeapWithOneLifetimeEach) {
  check_lifetime<Counted<8>>();    // fits inside
  check_lifetime<Counted<256>>();  // too large: on the heap
}

TEST(UniqueFunction, AHandlerThatOwnsAnotherRunsItOnce) {
  int calls = 0;
  UniqueFunction<void(int)> inner = [&calls](int x) { calls += x; };
  UniqueFunction<void(int)> outer = [inner = std::move(inner)](int x) mutable { inner(x); };
  UniqueFunction<void(int)> moved = std::move(outer);
  moved(3);
  EXPECT_EQ(calls, 3);
}

}  // namespace
