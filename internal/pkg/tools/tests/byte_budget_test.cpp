#include "internal/pkg/tools/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/pkg/tools/envelope.h"
#include "pkg/base/memory_trimmer.h"
#include "pkg/base/testing/poll.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or the deadline passes.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The end of a burst of large requests, served or refused, gives their
// memory back: the last lease that comes home asks the process's trimmer.
TEST(ByteBudget, TheLastLeaseBackAsksForATrim) {
  base::ManualClock clock;
  base::WorkerPool pool{1, 2, 50ms};
  std::mutex mu;
  std::vector<base::TimePoint> trims;
  auto trimmer = std::make_shared<base::MemoryTrimmer>(clock, pool, 2s, [&] {
    std::lock_guard lock(mu);
    trims.push_back(clock.Now());
    return base::TrimReport{};
  });
  base::SetProcessTrimmer(trimmer);
  ByteBudget budget("test budget", 100, 0s);
  const base::TimePoint t0 = clock.Now();
  {
    auto a = budget.Take(30);
    auto b = budget.Take(30);
    ASSERT_TRUE(a.ok() && b.ok());
    a->Release();  // one is still held: no trim yet
    clock.RunPending();
    clock.Advance(10s);
  }
  clock.RunPending();
  EXPECT_TRUE(base::testing::PollUntil([&] {
    std::lock_guard lock(mu);
    return !trims.empty();
  }));
  base::SetProcessTrimmer(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(trims, std::vector<base::TimePoint>{t0 + 10s});
}

TEST(ByteBudget, RefusalsNameTheBudgetAndALeaseGivesItsBytesBack) {
  ByteBudget budget("test budget", 100, 0s);
  {
    auto a = budget.Take(60);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(budget.InUse(), 60u);

    auto b = budget.Take(41);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().Is(ErrBudgetExhausted));
    EXPECT_EQ(b.error().message(),
              "test budget of 100 bytes exhausted: 41 bytes asked for, 60 held by other requests after 0 ms");

    auto c = budget.Take(40);
    ASSERT_TRUE(c.ok());
    ByteBudget::Lease moved = std::move(*c);
    EXPECT_EQ(budget.InUse(), 100u);
    moved.Release();
    EXPECT_EQ(budget.InUse(), 60u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.Peak(), 100u);

  auto whole = budget.Take(101);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message(),
            "test budget of 100 bytes exhausted: 101 bytes asked for are more than all of it");
}

// Twelve threads want a third of the budget each: three hold theirs while the
// other nine wait; once the holders let go, every waiter gets through in
// turn, and no more than the budget is ever held.
TEST(ByteBudget, ConcurrentTakesWaitForRoomAndNeverHoldMoreThanTheBudget) {
  constexpr size_t kShare = 100;
  ByteBudget budget("test budget", 3 * kShare, 30s);
  std::vector<ByteBudget::Lease> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(std::move(*budget.Take(kShare)));

  std::atomic<int> served{0};
  std::atomic<size_t> mostSeen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      auto lease = budget.Take(kShare);
      if (!lease.ok()) return;
      size_t now = budget.InUse(), seen = mostSeen.load();
      while (now > seen && !mostSeen.compare_exchange_weak(seen, now)) {
      }
      served.fetch_add(1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 9; }));
  EXPECT_EQ(served.load(), 0);
  holders.clear();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 9);
  EXPECT_LE(mostSeen.load(), 3 * kShare);
  EXPECT_EQ(budget.Peak(), 3 * kShare);
  EXPECT_EQ(budget.InUse(), 0u);
}

std::string LargeEnvelope(size_t sdp_bytes) {
  std::string sdp = "v=0\r\n";
  for (size_t i = 0; sdp.size() < sdp_bytes; ++i) sdp += "a=x-line:" + std::to_string(i * 7919) + "\r\n";
  return *Encode(SessionDescription{SDPType::Offer, sdp}, true);
}

// Decodes of large envelopes take their share of the budget they are given;
// small ones never touch it.
TEST(ByteBudget, LargeDecodesShareTheirBudget) {
  const size_t share = 2 * kMaxEnvelopeJsonSize;
  const std::string large = LargeEnvelope(200 * 1024);
  const std::string small = LargeEnvelope(4 * 1024);

  {
    // One share in use elsewhere and no wait: the large decode fails, naming
    // the budget; a small one goes on.
    ByteBudget budget("inflate budget", share, 0s);
    auto elsewhere = budget.Take(share);
    ASSERT_TRUE(elsewhere.ok());
    SessionDescription out;
    base::Error err = Decode(large, true, &out, {kMaxEnvelopeJsonSize, &budget});
    EXPECT_TRUE(err.Is(ErrBudgetExhausted)) << err.message();
    EXPECT_NE(err.message().find("inflate budget of"), std::string::npos) << err.message();
    EXPECT_FALSE(Decode(small, true, &out, {kMaxEnvelopeJsonSize, &budget}));
  }

  // Eight threads at once over a budget of two shares: all decode, at most
  // two at a time.
  ByteBudget budget("inflate budget", 2 * share, 30s);
  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      SessionDescription out;
      if (!Decode(large, true, &out, {kMaxEnvelopeJsonSize, &budget}) && out.sdp.size() >= 200 * 1024) {
        decoded.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 8);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_GE(budget.Peak(), share);
  EXPECT_LE(budget.Peak(), 2 * share);
}

}  // namespace
}  // namespace tools
