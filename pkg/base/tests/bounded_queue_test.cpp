/*
 * Checks a bounded queue from both ends: what a push does when the queue is full or closed, and
 * what the consumer then gets. Three tests stay on one thread with TryPush and TryPop; the last
 * runs Pop on a second thread and ends it with Close.
 */
#include "pkg/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(BoundedQueueTest, KeepsOrderAcrossWrapAndRefusesWhenFull) {
  BoundedQueue<int> q(3);
  for (int round = 0; round < 4; ++round) {  // the ring wraps several times
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPush(round * 10 + i));
    EXPECT_FALSE(q.TryPush(99));
    EXPECT_EQ(q.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.TryPop(), round * 10 + i);
    EXPECT_EQ(q.TryPop(), std::nullopt);
  }
  // One refusal in each of the four rounds; below, a requested capacity of 0 becomes 1.
  EXPECT_EQ(q.dropped(), 4u);
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(BoundedQueueTest, RefusedItemIsLeftToTheCaller) {
  BoundedQueue<std::string> q(1);
  std::string first = "first", second = "second";
  ASSERT_TRUE(q.TryPush(std::move(first)));
  EXPECT_FALSE(q.TryPush(std::move(second)));
  // std::move only casts, so the string stays intact as long as a refused push does not move from
  // it.
  EXPECT_EQ(second, "second");
  EXPECT_EQ(q.TryPop(), "first");
}

TEST(BoundedQueueTest, NotifierRunsOutsideTheLockAfterEachAcceptedPush) {
  BoundedQueue<int> q(2);
  std::vector<int> drained;
  // Draining from inside the notifier would deadlock if it ran under the lock.
  q.SetNotify([&] {
    while (auto v = q.TryPop()) drained.push_back(*v);
  });
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  // Fits in a queue of two only because the notifier has already emptied it.
  ASSERT_TRUE(q.TryPush(3));
  EXPECT_EQ(drained, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(BoundedQueueTest, CloseDrainsThenEndsAWaitingConsumer) {
  BoundedQueue<int> q(8);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = q.Pop()) got.push_back(*v);
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.TryPush(i));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_FALSE(q.TryPush(7));
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // The push of 7 after Close counts as dropped.
  EXPECT_EQ(q.dropped(), 1u);
}

}  // namespace
}  // namespace base
