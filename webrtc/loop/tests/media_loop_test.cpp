/*
 * Runs real media loops and checks task order, timers, stopping and repetition, then how a pool
 * hands out its loops. Tasks report back to the test thread through promises. Each wait on one is
 * capped at five seconds, so a loop that never answers fails the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "pkg/base/repeating_task.h"
#include "webrtc/loop/media_loop.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

TEST(MediaLoop, RunsPostedTasksInOrderOnItsThread) {
  MediaLoop loop("t");
  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  for (int i = 0; i < 100; ++i) {
    loop.Post([&loop, order, i, &done] {
      EXPECT_TRUE(loop.IsCurrent());
      order->push_back(i);
      if (i == 99) done.set_value(*order);
    });
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto got = f.get();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(loop.IsCurrent());
}

TEST(MediaLoop, TimersFireAfterDelayAndCanBeCancelled) {
  MediaLoop loop("t");
  std::promise<base::Duration> fired;
  std::atomic<bool> cancelled_ran{false};
  auto start = loop.clock().Now();
  // Due at 5 ms, well before the 20 ms timer whose firing ends the wait, so a failed cancel would
  // normally have shown by the final check.
  base::TimerId id = loop.PostDelayed(5ms, [&] { cancelled_ran = true; });
  loop.Cancel(id);
  loop.PostDelayed(20ms, [&] { fired.set_value(loop.clock().Now() - start); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get(), base::Duration(20ms));
  EXPECT_FALSE(cancelled_ran);
}

TEST(MediaLoop, StopFromItsOwnThreadDoesNotJoinItself) {
  auto loop = std::make_unique<MediaLoop>("t");
  std::promise<void> stopped;
  loop->Post([&] {
    loop->Stop();
    // Reached only if Stop returns on the loop's own thread; a thread joining itself could never
    // finish.
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  loop->Stop();  // second call is a no-op
  loop->Post([] { FAIL() << "posted after stop"; });
}

TEST(MediaLoop, RepeatingTaskOnLoop) {
  MediaLoop loop("t");
  std::atomic<int> runs{0};
  std::promise<void> three;
  base::RepeatingTask task;
  task.Start(loop, 1ms, [&]() -> base::Duration {
    // Runs 1 and 2 return 1 ms as the next delay; run 3 fulfils the promise and returns zero.
    if (++runs == 3) three.set_value();
    return runs < 3 ? base::Duration(1ms) : base::Duration::zero();
  });
  ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
}

TEST(LoopPool, AcquireSpreadsLoad) {
  LoopPool pool(3);
  MediaLoop& a = pool.Acquire();
  MediaLoop& b = pool.Acquire();
  MediaLoop& c = pool.Acquire();
  EXPECT_NE(&a, &b);
  EXPECT_NE(&b, &c);
  EXPECT_NE(&a, &c);
  pool.Release(b);
  // The other two loops are still held, so the released one is the least loaded.
  EXPECT_EQ(&pool.Acquire(), &b);
}

}  // namespace
}  // namespace webrtc
