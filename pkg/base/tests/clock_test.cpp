#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/testing/alloc_counter.h"
#include "pkg/base/testing/latch.h"

namespace base {
namespace {

TEST(ManualClock, FiresDueTimersInOrderAtTheirTime) {
  ManualClock clock;
  TimePoint start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  clock.PostDelayed(30ms, [&] { fired.push_back({3, clock.Now() - start}); });
  clock.PostDelayed(10ms, [&] {
    fired.push_back({1, clock.Now() - start});
    // A timer scheduled from a timer fires in the same Advance when due.
    clock.PostDelayed(5ms, [&] { fired.push_back({2, clock.Now() - start}); });
  });
  TimerId cancelled = clock.PostDelayed(20ms, [&] { fired.push_back({99, clock.Now() - start}); });
  clock.Cancel(cancelled);
  clock.Advance(25ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(10ms)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(15ms)));
  EXPECT_EQ(clock.Now() - start, Duration(25ms));
  clock.Advance(5ms);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].first, 3);
}

TEST(ManualClock, WallFollowsSteady) {
  ManualClock clock;
  WallTime w = clock.WallNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.WallNow() - w, Duration(1500ms));
}

TEST(ManualClock, CancelledTaskMayCancelFromItsDestructor) {
  // A cancelled task that held the last reference to an object whose
  // destructor cancels its own timer, as a stage being torn down does.
  struct CancelsWhenDestroyed {
    ManualClock* clock;
    TimerId other;
    ~CancelsWhenDestroyed() { clock->Cancel(other); }
  };
  auto* clock = new ManualClock();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([clock, done] {
    TimerId other = clock->PostDelayed(2s, [] {});
    TimerId id = clock->PostDelayed(1s, [g = std::shared_ptr<CancelsWhenDestroyed>(
                                             new CancelsWhenDestroyed{clock, other})] {});
    clock->Cancel(id);
    done->set_value();
  }).detach();
  // A hang leaves the clock to the stuck thread, so that the test fails instead.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  delete clock;
}

TEST(RepeatingTask, RunsUntilStoppedFromInside) {
  ManualClock clock;
  RepeatingTask task;
  int runs = 0;
  task.Start(clock, 100ms, [&]() -> Duration {
    if (++runs == 3) task.Stop();
    return 100ms;
  });
  clock.Advance(1s);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RepeatingTask, StopCancelsPendingRun) {
  ManualClock clock;
  int runs = 0;
  {
    RepeatingTask task;
    task.Start(clock, 50ms, [&]() -> Duration { return ++runs, 50ms; });
    clock.Advance(120ms);
  }  // destructor stops
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);
}


TEST(RepeatingTask, RearmsWithTheDelayItReturnsAmongOneShots) {
  ManualClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::pair<char, Duration>> fired;
  const std::vector<Duration> delays = {30ms, 5ms, 20ms, Duration::zero()};
  size_t run = 0;
  RepeatingTask task;
  task.Start(clock, 10ms, [&]() -> Duration {
    fired.push_back({'r', clock.Now() - start});
    return delays[run++];
  });
  // Equal due times fire in arming order: p was posted before the run at 10ms
  // re-armed the task for 40ms.
  clock.PostDelayed(40ms, [&] { fired.push_back({'p', clock.Now() - start}); });
  clock.PostDelayed(12ms, [&] { fired.push_back({'q', clock.Now() - start}); });
  clock.Advance(1s);
  const std::vector<std::pair<char, Duration>> want = {
      {'r', 10ms}, {'q', 12ms}, {'p', 40ms}, {'r', 40ms}, {'r', 45ms}, {'r', 65ms}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // a zero delay ended it
}

TEST(RepeatingTask, RestartedOrDestroyedFromInsideItsCallback) {
  ManualClock clock;
  std::vector<int> runs;
  auto task = std::make_unique<RepeatingTask>();
  task->Start(clock, 10ms, [&]() -> Duration {
    runs.push_back(1);
    // The old task's return value is ignored once it was restarted.
    task->Start(clock, 5ms, [&]() -> Duration {
      runs.push_back(2);
      if (runs.size() == 3) task.reset();
      return 5ms;
    });
    return 1ms;
  });
  clock.Advance(1s);
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RepeatingTask, ReArmingAllocatesNothing) {
  ManualClock clock;
  int runs = 0;
  RepeatingTask a, b;
  a.Start(clock, 1ms, [&]() -> Duration { return ++runs, 1ms; });
  b.Start(clock, 3ms, [&]() -> Duration { return ++runs, 3ms; });
  clock.Advance(10ms);  // the heap reaches its working size
  const uint64_t before = testing::ThreadAllocations();
  clock.Advance(1s);
  EXPECT_EQ(testing::ThreadAllocations() - before, 0u);
  EXPECT_GT(runs, 1300);
}

TEST(RepeatingTask, StopFromAnotherThreadDuringARunNeitherWaitsNorLetsAnotherRunStart) {
  ManualClock clock;
  testing::Latch entered, release;
  std::atomic<int> runs{0};
  auto task = std::make_unique<RepeatingTask>();
  task->Start(clock, 10ms, [&]() -> Duration {
    ++runs;
    entered.Open();
    release.Wait();
    return 10ms;
  });
  std::thread driver([&] { clock.Advance(1s); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  // Stopped and destroyed while its run is still going: the run keeps what it
  // needs and arms nothing after.
  task->Stop();
  task.reset();
  release.Open();
  driver.join();
  clock.Advance(1s);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace base
