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
