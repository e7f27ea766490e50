#include "loop/loop_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "loop/media_loop.h"
#include "pkg/base/clock.h"

namespace loop {
namespace {

using namespace std::chrono_literals;

// What the target loop received, written only there; a test reads it once
// `count` says everything is in.
struct Sink {
  std::vector<int> values;
  std::atomic<int> count{0};
  std::atomic<int> off_target{0};
  MediaLoop* target = nullptr;
};

struct Entry {
  int value = -1;
  Sink* sink = nullptr;
  std::shared_ptr<int> held;  // an entry may own things; they go with it
};

void Deliver(Entry& e) {
  if (!e.sink->target->IsCurrent()) e.sink->off_target.fetch_add(1);
  e.sink->values.push_back(e.value);
  e.sink->count.fetch_add(1, std::memory_order_release);
}

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void Settle(MediaLoop& loop) {
  std::promise<void> idle;
  loop.Post([&] { idle.set_value(); });
  ASSERT_EQ(idle.get_future().wait_for(10s), std::future_status::ready);
}

// Runs f on the loop and waits for it.
template <typename F>
auto RunOn(MediaLoop& loop, F f) {
  std::promise<decltype(f())> result;
  loop.Post([&] { result.set_value(f()); });
  auto fut = result.get_future();
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

TEST(LoopChannel, ATurnsEntriesArriveInOrderOnTheTargetWithOneWakeUp) {
  // The target goes last: the source's turn may still ring it after the
  // test's last push, and a channel lives only as long as its target.
  MediaLoop target("target");
  MediaLoop source("source");
  Sink sink;
  sink.target = &target;
  Settle(target);
  // Two turns of the source, each a batch: one wake-up each, however many
  // entries it carries (the ring is large enough that no turn fills a quarter
  // of it, which would ring early as well).
  for (int turn = 0; turn < 2; turn++) {
    const uint64_t wakes_before = target.wakeups();
    const int queued = RunOn(source, [&] {
      auto& ch = LoopChannel<Entry>::For(target, 1024, &Deliver);
      int n = 0;
      for (int i = 0; i < 100; i++) {
        Entry e{turn * 100 + i, &sink, nullptr};
        if (ch.Push(e)) n++;
      }
      return n;
    });
    ASSERT_EQ(queued, 100);
    ASSERT_TRUE(PollUntil([&] { return sink.count.load(std::memory_order_acquire) == (turn + 1) * 100; }));
    EXPECT_EQ(target.wakeups() - wakes_before, 1u);
  }
  ASSERT_EQ(sink.values.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(sink.values[i], i);
  EXPECT_EQ(sink.off_target.load(), 0);
  // The same pair keeps one channel.
  EXPECT_TRUE(RunOn(source, [&] {
    return &LoopChannel<Entry>::For(target, 1024, &Deliver) == &LoopChannel<Entry>::For(target, 8, &Deliver);
  }));
}

TEST(LoopChannel, AFullChannelRefusesWhatDoesNotFitAndKeepsWhatDid) {
  MediaLoop target("target");  // goes last, as above
  MediaLoop source("source");
  Sink sink;
  sink.target = &target;
  // The target is busy, so nothing drains while the source pushes.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocked;
  target.Post([&, gate] {
    blocked.set_value();
    gate.wait();
  });
  ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
  auto held = std::make_shared<int>(7);
  const int refused = RunOn(source, [&] {
    auto& ch = LoopChannel<Entry>::For(target, 6, &Deliver);  // room for 8
    EXPECT_EQ(ch.capacity(), 8u);
    int no = 0;
    for (int i = 0; i < 20; i++) {
      Entry e{i, &sink, held};
      if (!ch.Push(e)) {
        // A refused entry stays with the caller.
        EXPECT_EQ(e.held, held);
        no++;
      }
    }
    return no;
  });
  EXPECT_EQ(refused, 12);
  release.set_value();
  ASSERT_TRUE(PollUntil([&] { return sink.count.load(std::memory_order_acquire) == 8; }));
  EXPECT_EQ(sink.values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Delivered entries are gone from the ring: only the test holds the pointer.
  EXPECT_TRUE(PollUntil([&] { return held.use_count() == 1; }));
  // Room again once drained.
  EXPECT_TRUE(RunOn(source, [&] {
    Entry e{20, &sink, nullptr};
    return LoopChannel<Entry>::For(target, 6, &Deliver).Push(e);
  }));
  ASSERT_TRUE(PollUntil([&] { return sink.count.load(std::memory_order_acquire) == 9; }));
}

TEST(LoopChannel, ThreadsOffAnyLoopShareOneChannelPerTarget) {
  MediaLoop target("target");
  Sink sink;
  sink.target = &target;
  auto& a = LoopChannel<Entry>::For(target, 64, &Deliver);
  std::thread other([&] { EXPECT_EQ(&LoopChannel<Entry>::For(target, 64, &Deliver), &a); });
  other.join();
  for (int i = 0; i < 50; i++) {
    Entry e{i, &sink, nullptr};
    ASSERT_TRUE(a.Push(e));
  }
  ASSERT_TRUE(PollUntil([&] { return sink.count.load(std::memory_order_acquire) == 50; }));
  for (int i = 0; i < 50; i++) EXPECT_EQ(sink.values[i], i);
  EXPECT_EQ(sink.off_target.load(), 0);
}

// A task rung many times before it runs runs once; from the loop's own thread
// a ring costs no wake-up.
TEST(LoopChannel, RingFoldsRepeatsAndCostsNoWakeUpFromTheLoopItself) {
  MediaLoop loop("t");
  struct Counter final : LoopTask {
    std::atomic<int> runs{0};
    void RunOnLoop() override { runs.fetch_add(1); }
  } task;
  Settle(loop);
  const uint64_t inside = RunOn(loop, [&] {
    const uint64_t before = loop.wakeups();
    for (int i = 0; i < 10; i++) loop.Ring(task);
    return loop.wakeups() - before;
  });
  EXPECT_EQ(inside, 0u);
  ASSERT_TRUE(PollUntil([&] { return task.runs.load() == 1; }));
  Settle(loop);
  EXPECT_EQ(task.runs.load(), 1);
  // From outside: the loop sleeps, so the first ring wakes it.
  const uint64_t before = loop.wakeups();
  loop.Ring(task);
  ASSERT_TRUE(PollUntil([&] { return task.runs.load() == 2; }));
  EXPECT_EQ(loop.wakeups() - before, 1u);
}

// One entry may fan out to hundreds of senders: a drain that has run for a
// slice of the loop's time, or that sees a posted task waiting, leaves the
// rest to the next turn, so that the task runs between entries instead of
// after the whole backlog. Entries still arrive in order, all of them.
TEST(LoopChannel, ADrainPastItsSliceOrWithATaskWaitingLeavesTheRestToTheNextTurn) {
  struct Case {
    const char* name;
    bool slow;  // each entry takes two slices of the loop's clock
    bool post;  // the first entry posts a task to the loop
    long posted_ran_after;
    size_t turns;  // distinct turns the eight entries arrived in
  };
  const Case cases[] = {
      {"quick entries, nothing posted: one turn", false, false, -1, 1},
      {"quick entries, a task posted by the first", false, true, 1, 2},
      {"slow entries: a turn each", true, false, -1, 8},
      {"slow entries and a task posted", true, true, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    MediaLoop target("target", clock);  // goes last, as above
    MediaLoop source("source");
    struct Seen {
      const Case* c = nullptr;
      MediaLoop* loop = nullptr;
      base::ManualClock* clock = nullptr;
      std::vector<int> values;
      std::vector<uint64_t> turns;
      std::atomic<int> count{0};
      std::atomic<long> posted_ran_after{-1};
    } seen;
    seen.c = &c;
    seen.loop = &target;
    seen.clock = &clock;
    struct Slow {
      int value = -1;
      Seen* seen = nullptr;
    };
    auto deliver = [](Slow& e) {
      Seen& s = *e.seen;
      s.values.push_back(e.value);
      s.turns.push_back(s.loop->turns());
      if (s.c->post && s.values.size() == 1) {
        s.loop->Post([&s] { s.posted_ran_after.store(static_cast<long>(s.values.size())); });
      }
      if (s.c->slow) s.clock->Advance(2 * MediaLoop::kTurnSlice);
      s.count.fetch_add(1, std::memory_order_release);
    };
    Settle(target);
    RunOn(source, [&] {
      auto& ch = LoopChannel<Slow>::For(target, 64, +deliver);
      for (int i = 0; i < 8; i++) {
        Slow e{i, &seen};
        EXPECT_TRUE(ch.Push(e));
      }
      return 0;
    });
    ASSERT_TRUE(PollUntil([&] { return seen.count.load(std::memory_order_acquire) == 8; }));
    if (c.post) {
      ASSERT_TRUE(PollUntil([&] { return seen.posted_ran_after.load() != -1; }));
    }
    EXPECT_EQ(seen.posted_ran_after.load(), c.posted_ran_after);
    EXPECT_EQ(seen.values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(static_cast<size_t>(std::unique(seen.turns.begin(), seen.turns.end()) - seen.turns.begin()), c.turns);
  }
}

}  // namespace
}  // namespace loop
