// The inbox every cross-thread queue uses: one wake-up per batch, nothing
// lost or taken twice, push order kept.
#include "redis/batch_inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kesta::redis::BatchInbox;

TEST(BatchInbox, OnePushWakesUntilTheBatchIsTaken) {
  BatchInbox<int> inbox;
  EXPECT_TRUE(inbox.push(1));
  EXPECT_FALSE(inbox.push(2));
  EXPECT_FALSE(inbox.push_all({3, 4}));
  EXPECT_EQ(inbox.take(), (std::vector<int>{1, 2, 3, 4}));
  // Taken empty: the wake-up is spent, and the next push wakes again.
  EXPECT_TRUE(inbox.take().empty());
  EXPECT_TRUE(inbox.push_all({5}));
  EXPECT_EQ(inbox.take(), (std::vector<int>{5}));
}

TEST(BatchInbox, AHandedBackBatchLendsItsStorage) {
  BatchInbox<int> inbox;
  std::vector<int> spare;
  spare.reserve(64);
  int const* storage = spare.data();
  (void)inbox.push(1);
  std::vector<int> batch = inbox.take(std::move(spare));
  (void)inbox.push(2);
  std::vector<int> next = inbox.take(std::move(batch));
  EXPECT_EQ(next, (std::vector<int>{2}));
  EXPECT_EQ(next.data(), storage);
}

// The wake given to push runs under the lock for the push that must wake;
// a closed inbox drops what comes and wakes no one, but keeps what it holds.
TEST(BatchInbox, AClosedInboxTakesNothingAndWakesNoOne) {
  BatchInbox<int> inbox;
  int wakes = 0;
  auto const wake = [&] { ++wakes; };
  EXPECT_TRUE(inbox.push(1, wake));
  EXPECT_TRUE(inbox.push(2, wake));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(inbox.close());
  EXPECT_FALSE(inbox.close());
  EXPECT_FALSE(inbox.push(3, wake));
  EXPECT_FALSE(inbox.push(3));
  EXPECT_FALSE(inbox.push_all({3}));
  EXPECT_EQ(inbox.take(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(inbox.push(4, wake));
  EXPECT_EQ(wakes, 1);

  // The last item closes the inbox behind it; `then` runs once, for the
  // call that closed it.
  BatchInbox<int> last;
  int thens = 0;
  EXPECT_TRUE(last.push_last(1, wake, [&] { ++thens; }));
  EXPECT_FALSE(last.push(2, wake));
  EXPECT_FALSE(last.push_last(3, wake, [&] { ++thens; }));
  EXPECT_FALSE(last.close([&] { ++thens; }));
  EXPECT_EQ(last.take(), (std::vector<int>{1}));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(thens, 1);
}

// Producers racing a close: no wake runs once close() has returned, so
// whatever the wake uses may be let go right after it.
TEST(BatchInbox, NoWakeRunsAfterTheClose) {
  BatchInbox<int> inbox;
  std::atomic<bool> released{false};
  std::atomic<int> late{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        (void)inbox.push(i, [&] { late.fetch_add(released.load() ? 1 : 0); });
        if (i % 64 == 0) (void)inbox.take();
      }
    });
  }
  std::this_thread::yield();
  EXPECT_TRUE(inbox.close([&] { released.store(true); }));
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_FALSE(inbox.push(0, [] {}));
}

// Producers on several threads, one consumer taking whenever it was woken:
// every item arrives once, each producer's items in order, and the consumer
// is woken no more often than it takes.
TEST(BatchInbox, ProducersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  BatchInbox<int> inbox;
  std::atomic<int> wakes{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (inbox.push(p * kEach + i)) wakes.fetch_add(1);
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  int takes = 0;
  std::vector<int> batch;
  while (received < kProducers * kEach) {
    if (wakes.load() == takes) {
      std::this_thread::yield();
      continue;
    }
    ++takes;
    batch = inbox.take(std::move(batch));
    for (int item : batch) {
      int const producer = item / kEach;
      EXPECT_GT(item % kEach, last[producer]);
      last[producer] = item % kEach;
      ++received;
    }
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received, kProducers * kEach);
  EXPECT_TRUE(inbox.take().empty());
  EXPECT_LE(wakes.load(), takes + 1);
}

}  // namespace
