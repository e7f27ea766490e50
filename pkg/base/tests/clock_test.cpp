#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"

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

}  // namespace
}  // namespace base
