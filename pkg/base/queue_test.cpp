/*
 * Tests Queue across threads: order and refusal at capacity, senders blocked until room frees, the
 * unbuffered handover, many producers and consumers on one queue, and how Close and a cancelled
 * Context end waits. Threads are jthreads, so one still running is joined when its scope ends.
 */
#include "pkg/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(QueueTest, KeepsOrderAndRefusesWhenFull) {
  for (std::size_t cap : {1u, 3u, 128u}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(q.TryPush(static_cast<int>(i)));
    EXPECT_FALSE(q.TryPush(-1));
    EXPECT_EQ(q.size(), cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(q.Pop(), static_cast<int>(i));
    EXPECT_EQ(q.TryPop(), std::nullopt);
  }
}

// A sender blocked on a full queue goes on once a consumer takes an item,
// and every item arrives exactly once and in order.
TEST(QueueTest, BlockedSendersResumeAndNothingIsLost) {
  // Only 2 slots for 2000 items, so the producer keeps blocking in Push and is woken by each Pop.
  Queue<int> q(2);
  constexpr int kItems = 2000;
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Push(i));
  });
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(q.Pop(), i);
}

TEST(QueueTest, UnbufferedSendWaitsForTheConsumer) {
  Queue<std::string> q(0);
  // No consumer is waiting in Pop yet, so an unbuffered queue has no room.
  EXPECT_FALSE(q.TryPush("nobody waits"));
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    // Push returns only after the main thread's Pop has taken "a".
    EXPECT_TRUE(q.Push("a"));
    returned = true;
    EXPECT_TRUE(q.Push("b"));
  });
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(q.size(), 0u);
}

TEST(QueueTest, ManyProducersAndConsumers) {
  Queue<int> q(4);
  // The expected sum is kProducers times 1+...+500: 4 × 500 × 501 / 2 = 501000.
  constexpr int kPerProducer = 500, kProducers = 4;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        while (auto v = q.Pop()) {
          sum += *v;
          ++taken;
        }
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) q.Push(i);
      });
    }
    // Producers are joined first; once the queue is drained, Close makes every consumer's Pop
    // return nothing, ending its loop, and the consumers are joined when threads leaves scope,
    // before the counts are checked.
    producers.clear();  // joined
    while (q.size() != 0) std::this_thread::yield();
    q.Close();
  }
  EXPECT_EQ(taken, kPerProducer * kProducers);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(QueueTest, CloseWakesWaitersAndDrains) {
  {
    Queue<int> q(1);
    ASSERT_TRUE(q.Push(1));
    std::jthread blocked([&] { EXPECT_FALSE(q.Push(2)); });
    while (q.size() != 1) std::this_thread::yield();
    q.Close();
    blocked.join();
    EXPECT_EQ(q.Pop(), 1);  // what was queued is still handed out
    EXPECT_EQ(q.Pop(), std::nullopt);
    EXPECT_FALSE(q.Push(3));
  }
  {
    Queue<int> q(0);  // an unbuffered send that nobody takes is withdrawn
    std::jthread sender([&] { EXPECT_FALSE(q.Push(7)); });
    while (q.size() != 1) std::this_thread::yield();
    // The spin above sees size 1 because an unbuffered Push leaves its item queued while it waits;
    // Close makes it withdraw the item, so nothing is left to pop.
    q.Close();
    sender.join();
    EXPECT_EQ(q.Pop(), std::nullopt);
  }
  {
    Queue<int> q(3);
    std::jthread consumer([&] { EXPECT_EQ(q.Pop(), std::nullopt); });
    q.Close();
  }
}

TEST(QueueTest, ContextEndsTheWait) {
  auto [ctx, cancel] = Context::WithCancel();
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  Queue<int> empty(1);
  Queue<int> unbuffered(0);
  std::jthread waiters([&, ctx = ctx] {
    EXPECT_FALSE(full.Push(2, ctx));
    EXPECT_EQ(empty.Pop(ctx), std::nullopt);
    EXPECT_FALSE(unbuffered.Push(3, ctx));
  });
  // Each wait in the thread ends once cancel() is called, at the latest one poll interval later.
  cancel();
  waiters.join();
  // The refused Push leaves full with its first item, and the unbuffered item that nobody took was
  // withdrawn.
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(unbuffered.size(), 0u);
  // A context that is not done does not stand in the way.
  Queue<int> q(1);
  EXPECT_TRUE(q.Push(5, Context()));
  EXPECT_EQ(q.Pop(Context()), 5);
}

}  // namespace
}  // namespace base
