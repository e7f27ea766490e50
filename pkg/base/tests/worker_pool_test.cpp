/*
 * Runs real worker threads against the pool's limits and shutdown, and against the ordering and
 * stopping rules of strands. A latch pins a task in place so that the states in between can be
 * checked, and polling waits for effects that arrive from other threads. Plain vectors are written
 * only by one strand's tasks and read once an atomic flag, a counter or the pool's destructor
 * shows that those tasks are done.
 */
#include "pkg/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/latch.h"
#include "pkg/base/testing/poll.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using base::testing::Latch;
using base::testing::PollUntil;

TEST(WorkerPool, GrowsForWaitingTasksUpToItsCapThenQueuesThenRefusesAndIdleThreadsLeave) {
  Latch release;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  {
    WorkerPool pool(3, 2, 50ms);
    auto task = [&] {
      ++started;
      release.Wait();
      ++finished;
    };
    // A submission is refused once the queue holds 2 + (3 - busy) tasks. Five accepted tasks make
    // queued plus busy 5, so the sixth is refused whether or not the threads have started yet.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit(task)) << i;  // 3 running, 2 queued
    EXPECT_FALSE(pool.TrySubmit(task));
    ASSERT_TRUE(PollUntil([&] { return started.load() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    release.Open();
    EXPECT_TRUE(PollUntil([&] { return finished.load() == 5 && pool.threads() == 0; }))
        << "threads left: " << pool.threads();
    // No thread is left, so this submission has to start one. The destructor at the end of the
    // block waits for it, which makes the count of 6 exact.
    EXPECT_TRUE(pool.TrySubmit([&] { ++finished; }));  // and come back when needed
  }
  EXPECT_EQ(finished.load(), 6);
}

TEST(WorkerPool, DestructorRunsWhatIsQueuedAndWhatStrandsPostMeanwhile) {
  std::vector<int> order;  // written by the strand's tasks only
  std::atomic<int> plain{0};
  Latch release;
  std::thread opener;
  std::unique_ptr<Strand> strand;  // outlives the pool: its tasks run while the pool goes
  {
    WorkerPool pool(1, 8);
    strand = std::make_unique<Strand>(pool);
    ASSERT_TRUE(pool.TrySubmit([&] { release.Wait(); }));  // occupies the only thread
    ASSERT_TRUE(pool.TrySubmit([&] { ++plain; }));
    // The inner Post succeeds even in a stopping pool: the strand is still marked scheduled, so
    // the task joins the strand's own queue and the running drain takes it without a new
    // submission.
    ASSERT_TRUE(strand->Post([&] {
      order.push_back(1);
      // Likely posted while the pool is already being destroyed.
      EXPECT_TRUE(strand->Post([&] { order.push_back(2); }));
    }));
    // Races with the destructor below; either way nothing queued is lost.
    opener = std::thread([&] { release.Open(); });
  }
  opener.join();
  EXPECT_EQ(plain.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Strand, RunsItsTasksInOrderAndNeverTwoAtOnceWhileStrandsRunSideBySide) {
  constexpr int kStrands = 4;
  constexpr int kTasks = 300;
  WorkerPool pool(kStrands, 0);
  struct Owner {
    explicit Owner(WorkerPool& p) : strand(p) {}
    Strand strand;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> seen;  // written by the strand's tasks only
  };
  std::vector<std::unique_ptr<Owner>> owners;
  for (int s = 0; s < kStrands; ++s) owners.push_back(std::make_unique<Owner>(pool));
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> done{0};

  // Each strand is fed from two threads at once; ordering holds per poster.
  std::vector<std::thread> posters;
  for (int half = 0; half < 2; ++half) {
    posters.emplace_back([&, half] {
      for (int i = 0; i < kTasks; ++i) {
        for (auto& o : owners) {
          Owner* owner = o.get();
          ASSERT_TRUE(owner->strand.Post([&, owner, half, i] {
            if (owner->inside.fetch_add(1) != 0) owner->overlapped = true;
            const int now = ++running;
            // Raises the recorded maximum to now. A failed exchange reloads prev, so the loop also
            // ends when another thread has stored a value at least as high.
            int prev = most_running.load();
            while (now > prev && !most_running.compare_exchange_weak(prev, now)) {
            }
            // Stretches the task so that other strands get a chance to overlap with it.
            for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
            owner->seen.push_back(half * kTasks + i);
            --running;
            owner->inside.fetch_sub(1);
            // Counted last: when the poll sees 2 * 300 * 4 = 2400, every write to seen has
            // happened.
            ++done;
          }));
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(PollUntil([&] { return done.load() == 2 * kTasks * kStrands; }));
  for (auto& o : owners) {
    EXPECT_FALSE(o->overlapped.load());
    ASSERT_EQ(o->seen.size(), 2u * kTasks);
    // A value encodes its poster: 305 is task 5 of half 1, and 305 / 300 gives the half back. Each
    // start value is one below that half's first number, 0 or 300.
    int last[2] = {-1, kTasks - 1};
    for (int v : o->seen) {
      const int half = v / kTasks;
      EXPECT_GT(v, last[half]) << "out of order";
      last[half] = v;
    }
  }
  EXPECT_GT(most_running.load(), 1) << "strands never ran side by side";
  EXPECT_LE(most_running.load(), kStrands);
}

TEST(Strand, AWaitingTaskHoldsUpOnlyItsOwnStrand) {
  WorkerPool pool(4, 0);
  Strand slow(pool), fast(pool);
  Latch release;
  std::atomic<bool> behind{false}, other{false};
  ASSERT_TRUE(slow.Post([&] { release.Wait(); }));
  ASSERT_TRUE(slow.Post([&] { behind = true; }));
  ASSERT_TRUE(fast.Post([&] { other = true; }));
  EXPECT_TRUE(PollUntil([&] { return other.load(); }));
  // Does not depend on timing: the slow strand's drain is still inside the task that waits for the
  // latch.
  EXPECT_FALSE(behind.load());
  release.Open();
  EXPECT_TRUE(PollUntil([&] { return behind.load(); }));
}

TEST(Strand, StopFromInsideATaskLetsThePostedOnesRunAndRefusesLaterOnes) {
  WorkerPool pool(2, 0);
  std::vector<std::string> ran;  // written by the strand's tasks only
  std::atomic<bool> finished{false};
  std::atomic<bool> refused{false};
  auto strand = std::make_unique<Strand>(pool);
  Strand* s = strand.get();
  Latch hold;
  // Holds the strand until all three tasks are posted; otherwise Stop could run first and the
  // third Post would be refused.
  ASSERT_TRUE(s->Post([&] { hold.Wait(); }));
  ASSERT_TRUE(s->Post([&, s] {
    ran.push_back("stop");
    s->Stop();
    s->Stop();  // once is enough; a second is harmless
    refused = !s->Post([&] { ran.push_back("after stop"); });
  }));
  ASSERT_TRUE(s->Post([&, s] {
    ran.push_back("posted before");
    EXPECT_TRUE(s->IsCurrent());
    // The last owner goes inside the strand's own task: nothing waits.
    strand.reset();
    finished = true;
  }));
  // s is still valid here because the latch is closed; once it opens, the last task may destroy
  // the strand.
  EXPECT_FALSE(s->IsCurrent());
  hold.Open();
  ASSERT_TRUE(PollUntil([&] { return finished.load(); }));
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(ran, (std::vector<std::string>{"stop", "posted before"}));
}

TEST(Strand, StoppedFromOutsideRefusesAndDropsTheTask) {
  WorkerPool pool(1, 0);
  Strand strand(pool);
  strand.Stop();
  bool ran = false;
  EXPECT_FALSE(strand.Post([&] { ran = true; }));
  // A task that would have run is queued behind this one.
  std::atomic<bool> flushed{false};
  ASSERT_TRUE(pool.TrySubmit([&] { flushed = true; }));
  ASSERT_TRUE(PollUntil([&] { return flushed.load(); }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace base
