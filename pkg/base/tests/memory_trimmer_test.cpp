#include "pkg/base/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/testing/latch.h"
#include "pkg/base/testing/poll.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using base::testing::Latch;

using base::testing::PollUntil;

// A trim that records where and when it ran, and can be held inside.
struct FakeTrim {
  explicit FakeTrim(const ManualClock& c) : clock(c) {}
  TrimReport operator()() {
    {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
      starts.push_back(clock.Now());
    }
    ++entered;
    if (hold) release.Wait();
    ++done;
    return TrimReport{5000, 2000, {}};
  }
  const ManualClock& clock;
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<TimePoint> starts;
  std::atomic<int> entered{0};
  std::atomic<int> done{0};
  std::atomic<bool> hold{false};
  Latch release;
};

class MemoryTrimmerTest : public ::testing::Test {
 protected:
  ManualClock clock;
  WorkerPool pool{2, 8, 50ms};
  FakeTrim fake{clock};
  std::unique_ptr<MemoryTrimmer> trimmer =
      std::make_unique<MemoryTrimmer>(clock, pool, 2s, [this] { return fake(); });
};

TEST_F(MemoryTrimmerTest, RequestsWithinTheIntervalMakeOneTrimAtItsEndOffTheCallersThread) {
  std::atomic<uint64_t> released{0};
  trimmer->SetObserver([&](const TrimReport& r) { released += r.Released(); });
  const TimePoint t0 = clock.Now();

  trimmer->Request();  // the first trims at once, handed over by the timers
  EXPECT_EQ(fake.entered.load(), 0);
  clock.RunPending();
  ASSERT_TRUE(PollUntil([&] { return fake.done == 1; }));
  for (int i = 0; i < 5; ++i) {  // a burst of session ends
    clock.Advance(100ms);
    trimmer->Request();
  }
  clock.Advance(1s);  // 1.5 s after the first: still too soon
  EXPECT_EQ(fake.entered.load(), 1);
  clock.Advance(500ms);  // the interval is over: the burst's one trim
  ASSERT_TRUE(PollUntil([&] { return fake.done == 2; }));
  ASSERT_TRUE(PollUntil([&] { return released.load() == 6000; }));

  clock.Advance(10s);
  trimmer->Request();  // long after: at once again
  clock.RunPending();
  ASSERT_TRUE(PollUntil([&] { return fake.done == 3; }));
  EXPECT_EQ(trimmer->Trims(), 3u);

  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.starts, (std::vector<TimePoint>{t0, t0 + 2s, t0 + 12s}));
  for (auto id : fake.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(MemoryTrimmerTest, ARequestDuringALongTrimRunsAfterItNeverBesideIt) {
  fake.hold = true;
  trimmer->Request();
  clock.RunPending();
  ASSERT_TRUE(PollUntil([&] { return fake.entered == 1; }));
  clock.Advance(3s);  // the first still runs past the interval
  trimmer->Request();
  clock.RunPending();
  ASSERT_TRUE(PollUntil([&] { return clock.PendingTimers() == 1u; }));  // put off, not run beside it
  EXPECT_EQ(fake.entered.load(), 1);
  fake.release.Open();
  ASSERT_TRUE(PollUntil([&] { return fake.done == 1; }));
  clock.Advance(2s);
  ASSERT_TRUE(PollUntil([&] { return fake.done == 2; }));
}

TEST_F(MemoryTrimmerTest, APutOffTrimIsDroppedWithTheTrimmer) {
  trimmer->Request();
  clock.RunPending();
  ASSERT_TRUE(PollUntil([&] { return fake.done == 1; }));
  trimmer->Request();  // waits for the interval on the timers
  trimmer.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(fake.entered.load(), 1);
}

TEST_F(MemoryTrimmerTest, RequestTrimReachesTheProcessTrimmerWhileOneIsSet) {
  RequestTrim();  // none set: nothing to do
  std::shared_ptr<MemoryTrimmer> shared = std::move(trimmer);
  SetProcessTrimmer(shared);
  RequestTrim();
  clock.RunPending();
  SetProcessTrimmer(nullptr);
  ASSERT_TRUE(PollUntil([&] { return fake.done == 1; }));
}

// The real trim gives back what a freed burst left in the arenas.
TEST(TrimAllocator, GivesBackTheFreedPagesOfABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of glibc's, which malloc_trim works on";
#else
  // Many mid-sized blocks, below the mapping threshold, so that they sit in
  // the arena once freed; one small block kept after them holds the top.
  std::vector<std::unique_ptr<char[]>> burst;
  for (int i = 0; i < 2000; ++i) {
    burst.emplace_back(new char[64 * 1024]);
    std::fill_n(burst.back().get(), 64 * 1024, static_cast<char>(i));
  }
  auto pin = std::make_unique<char[]>(64);
  const uint64_t live = AllocatorLiveBytes();
  burst.clear();
  EXPECT_LT(AllocatorLiveBytes() + 100 * 1024 * 1024, live);
  const TrimReport r = TrimAllocator();
  EXPECT_GT(r.Released(), 64u * 1024 * 1024) << r.residentBefore << " -> " << r.residentAfter;
#endif
}

}  // namespace
}  // namespace base
