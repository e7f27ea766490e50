#include "loop/loop_channel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "loop/media_loop.h"
#include "loop/tests/hold.h"
#include "pkg/base/clock.h"

namespace loop {
namespace {

using namespace std::chrono_literals;
using testing::Hold;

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
  const uint64_t refused_before = LoopChannelTotals().refused;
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
  // Operators see the refusals in the process's totals.
  EXPECT_EQ(LoopChannelTotals().refused - refused_before, 12u);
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

// Moves the loops' shared clock on by one idle period and lets each loop run
// the timers that fell due (the first task a loop runs comes before the
// turn's timers, the second after them).
template <typename Loops>
void PassIdlePeriod(base::ManualClock& clock, const Loops& loops) {
  clock.Advance(LoopChannel<Entry>::kIdlePeriod);
  for (MediaLoop* l : loops) {
    Settle(*l);
    Settle(*l);
  }
}

// Entries keep their order however they fall into segments: within one, over
// a burst that fills several, past a full channel and after the channel gave
// its memory back at the end of a segment or in the middle of one. Memory grows a segment at a
// time, is reused before more is mapped, never exceeds what the room spans,
// and two idle periods take it down to the floor; the same for a loop's
// channel (given back on the producer's loop) and the shared one of threads
// off any loop (given back on the target).
TEST(LoopChannel, EntriesKeepTheirOrderAcrossSegmentsAndMemoryGivenBackWhenIdle) {
  using Ch = LoopChannel<Entry>;
  constexpr size_t S = Ch::kSegmentEntries;
  constexpr uint64_t kSeg = Ch::kSegmentBytes;
  constexpr uint64_t kFloor = Ch::kIdleFloorBytes;
  constexpr size_t kRoom = 4 * S;  // rounded up to a power of two
  struct Step {
    const char* name;
    size_t push;
    size_t idle_periods;  // passed after the entries arrived
    uint64_t segments;    // held once they arrived (and the periods passed)
  };
  const Step steps[] = {
      {"one entry: the first segment", 1, 0, 1},
      {"the rest of it and one more: a second", S, 0, 2},
      {"up to the end of a fourth: the drained first is reused, one is mapped", 3 * S - 1, 0, 3},
      {"idle at the end of a segment: everything goes, the last one too", 0, 2, 0},
      {"after that: one again", 2, 0, 1},
      {"idle in the middle of a segment", 0, 2, 0},
  };
  for (bool off_loop : {false, true}) {
    SCOPED_TRACE(off_loop ? "threads off any loop" : "from a loop");
    base::ManualClock clock;
    MediaLoop target("target", clock);  // goes last, as above
    MediaLoop source("source", clock);
    Sink sink;
    sink.target = &target;
    const std::vector<MediaLoop*> loops{&source, &target};
    auto on_producer = [&](auto f) { return off_loop ? f() : RunOn(source, f); };
    Ch& ch = *on_producer([&] { return &Ch::For(target, kRoom, &Deliver); });
    const size_t room = ch.capacity();
    ASSERT_GE(room, kRoom);
    int next = 0;
    std::vector<int> accepted;
    // Pushes n entries while the target is held, so that none is drained
    // (and no segment handed back) before all are in; then waits for them.
    auto push = [&](size_t n) {
      Hold hold(target);
      const int refused = on_producer([&] {
        int no = 0;
        for (size_t i = 0; i < n; i++) {
          Entry e{next++, &sink, nullptr};
          if (ch.Push(e)) {
            accepted.push_back(e.value);
          } else {
            no++;
          }
        }
        return no;
      });
      hold.Release();
      EXPECT_TRUE(PollUntil([&] { return sink.count.load(std::memory_order_acquire) == static_cast<int>(accepted.size()); }));
      Settle(target);
      return refused;
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.push > 0) {
        EXPECT_EQ(push(step.push), 0);
      }
      for (size_t i = 0; i < step.idle_periods; i++) PassIdlePeriod(clock, loops);
      EXPECT_EQ(ch.bytes_held(), kFloor + step.segments * kSeg);
    }
    {
      SCOPED_TRACE("more than the room: the rest is refused, memory stays within what the room spans");
      EXPECT_EQ(push(room + 10), 10);
      EXPECT_EQ(ch.refused(), 10u);
      EXPECT_LE(ch.bytes_held(), kFloor + (room / S + 2) * kSeg);
      PassIdlePeriod(clock, loops);
      PassIdlePeriod(clock, loops);
      EXPECT_EQ(ch.bytes_held(), kFloor);
    }
    EXPECT_EQ(sink.values, accepted);
    EXPECT_EQ(sink.off_target.load(), 0);
  }
}

// While the consumer is still inside the chain, a trim gives back only the
// drained segments that lay unused for a whole period, never one that it has
// still to read: here the first of three, while the consumer is stuck in the
// second.
TEST(LoopChannel, ATrimWhileEntriesAreQueuedGivesBackOnlyWhatTheConsumerLeft) {
  struct Seen {
    int stall_at = -1;
    std::promise<void> stalled;
    std::shared_future<void> go;
    std::vector<int> values;
    std::atomic<int> count{0};
  };
  struct Stalling {
    int value = -1;
    Seen* seen = nullptr;
  };
  auto deliver = [](Stalling& e) {
    Seen& s = *e.seen;
    s.values.push_back(e.value);
    s.count.fetch_add(1, std::memory_order_release);
    if (e.value == s.stall_at) {
      s.stalled.set_value();
      s.go.wait();
    }
  };
  using Ch = LoopChannel<Stalling>;
  constexpr size_t S = Ch::kSegmentEntries;
  base::ManualClock clock;
  MediaLoop target("target", clock);  // goes last, as above
  MediaLoop source("source", clock);
  std::promise<void> go;
  Seen seen;
  seen.go = go.get_future().share();
  seen.stall_at = static_cast<int>(S) + 3;
  int next = 0;
  auto push = [&](size_t n) {
    return RunOn(source, [&] {
      bool all = true;
      for (size_t i = 0; i < n; i++) {
        Stalling e{next++, &seen};
        all = Ch::For(target, 4 * S, +deliver).Push(e) && all;
      }
      return all;
    });
  };
  {
    Hold hold(target);
    EXPECT_TRUE(push(2 * S + 5));
  }
  ASSERT_EQ(seen.stalled.get_future().wait_for(10s), std::future_status::ready);
  Ch* ch = RunOn(source, [&] { return &Ch::For(target, 4 * S, +deliver); });
  EXPECT_EQ(ch->bytes_held(), Ch::kIdleFloorBytes + 3 * Ch::kSegmentBytes);
  // Something is pushed in each period, so no trim finds the channel quiet.
  auto period = [&] {
    EXPECT_TRUE(push(1));
    clock.Advance(Ch::kIdlePeriod);
    Settle(source);
    Settle(source);
  };
  period();  // the first trim sees one segment left behind
  EXPECT_EQ(ch->bytes_held(), Ch::kIdleFloorBytes + 3 * Ch::kSegmentBytes);
  period();  // it lay unused for a whole period: the second gives it back
  EXPECT_EQ(ch->bytes_held(), Ch::kIdleFloorBytes + 2 * Ch::kSegmentBytes);
  go.set_value();
  ASSERT_TRUE(PollUntil([&] { return seen.count.load(std::memory_order_acquire) == next; }));
  Settle(target);
  std::vector<int> want(static_cast<size_t>(next));
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen.values, want);
}

// Either loop may go first, with the trim timer still armed on the source
// and entries (over more than one segment) still queued: the timer firing on
// a running source, or dropped by a stopping one, never reaches a channel
// that has gone, and the channel takes its entries and segments with it.
TEST(LoopChannel, EitherLoopMayGoFirstWithTheTrimTimerArmedAndEntriesQueued) {
  for (bool target_first : {true, false}) {
    SCOPED_TRACE(target_first ? "target first" : "source first");
    const LoopChannelFigures before = LoopChannelTotals();
    base::ManualClock clock;
    auto target = std::make_unique<MediaLoop>("target", clock);
    auto source = std::make_unique<MediaLoop>("source", clock);
    Sink sink;
    sink.target = target.get();
    auto held = std::make_shared<int>(1);
    // The target stops itself after the pushes, before it drains them.
    std::promise<void> release;
    std::promise<void> blocked;
    MediaLoop* t = target.get();
    target->Post([&, t] {
      blocked.set_value();
      release.get_future().wait();
      t->Stop();
    });
    ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
    const size_t n = LoopChannel<Entry>::kSegmentEntries + 10;
    EXPECT_TRUE(RunOn(*source, [&] {
      bool all = true;
      for (size_t i = 0; i < n; i++) {
        Entry e{static_cast<int>(i), &sink, held};
        all = LoopChannel<Entry>::For(*target, 1024, &Deliver).Push(e) && all;
      }
      return all;
    }));
    EXPECT_EQ(LoopChannelTotals().bytes_held - before.bytes_held,
              LoopChannel<Entry>::kIdleFloorBytes + 2 * LoopChannel<Entry>::kSegmentBytes);
    release.set_value();
    target->Stop();
    EXPECT_EQ(held.use_count(), static_cast<long>(n) + 1);
    if (target_first) {
      target.reset();
      clock.Advance(3 * LoopChannel<Entry>::kIdlePeriod);
      Settle(*source);
      Settle(*source);
      source.reset();
    } else {
      source.reset();
      target.reset();
    }
    EXPECT_EQ(sink.count.load(), 0);
    EXPECT_EQ(held.use_count(), 1);
    const LoopChannelFigures after = LoopChannelTotals();
    EXPECT_EQ(after.channels, before.channels);
    EXPECT_EQ(after.bytes_held, before.bytes_held);
  }
}

// Resident pages of the process.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The case that sized the old rings: 64 loops that all publish to each other
// (every pair of loops has its channel), then a 200-packet keyframe from one
// of them to 4,000 subscribers spread over the other 63, as one entry per
// packet and destination loop whose delivery walks that loop's subscribers.
// Nothing is dropped, every subscriber sees the packets in order, the rings
// take a few tens of MiB where a ring whose room is taken up front takes
// 64 x 63 x its room; two idle periods later every pair is back to the floor
// and the memory has left the process.
TEST(LoopChannel, AKeyframeToFourThousandSubscribersOnSixtyFourLoopsFitsAndIdlePairsGiveTheirMemoryBack) {
  constexpr size_t kLoops = 64;
  constexpr int kSubscribers = 4000;
  constexpr int kPackets = 200;
  constexpr size_t kRoom = 8192;  // what the video fan-out asks for
  constexpr uint64_t kRingBudget = 64ull << 20;
  struct Group {
    MediaLoop* loop = nullptr;
    std::vector<int> last;  // per subscriber, the last packet it got
    int out_of_order = 0;
    std::atomic<int> packets{0};
  };
  // As large as the video fan-out's entry.
  struct Packet {
    int seq = -1;
    Group* group = nullptr;
    char header_and_payload[96] = {};
  };
  auto fan_out = [](Packet& p) {
    Group& g = *p.group;
    if (!g.loop->IsCurrent()) g.out_of_order++;
    for (int& last : g.last) {
      if (last + 1 != p.seq) g.out_of_order++;
      last = p.seq;
    }
    g.packets.fetch_add(1, std::memory_order_release);
  };
  using Ch = LoopChannel<Packet>;
  const LoopChannelFigures before = LoopChannelTotals();
  base::ManualClock clock;
  LoopPool pool(kLoops, clock);
  std::vector<MediaLoop*> loops;
  for (size_t i = 0; i < kLoops; i++) loops.push_back(&pool.at(i));
  std::vector<Group> groups(kLoops);
  for (size_t i = 0; i < kLoops; i++) groups[i].loop = loops[i];
  for (int s = 0; s < kSubscribers; s++) groups[1 + s % (kLoops - 1)].last.push_back(-1);

  // Every loop has sent each other one some packets; the groups are reset
  // once those arrived.
  for (size_t from = 0; from < kLoops; from++) {
    EXPECT_TRUE(RunOn(*loops[from], [&] {
      bool all = true;
      for (size_t to = 0; to < kLoops; to++) {
        if (to == from) continue;
        Packet p{-1, &groups[to], {}};
        all = Ch::For(*loops[to], kRoom, +fan_out).Push(p) && all;
      }
      return all;
    }));
  }
  for (size_t to = 0; to < kLoops; to++) {
    ASSERT_TRUE(PollUntil([&] { return groups[to].packets.load(std::memory_order_acquire) == int(kLoops) - 1; }));
    RunOn(*loops[to], [&] {
      groups[to].packets.store(0);
      groups[to].out_of_order = 0;
      return 0;
    });
  }

  const int refused = RunOn(*loops[0], [&] {
    int no = 0;
    for (int seq = 0; seq < kPackets; seq++) {
      for (size_t to = 1; to < kLoops; to++) {
        Packet p{seq, &groups[to], {}};
        if (!Ch::For(*loops[to], kRoom, +fan_out).Push(p)) no++;
      }
    }
    return no;
  });
  EXPECT_EQ(refused, 0);
  for (size_t to = 1; to < kLoops; to++) {
    ASSERT_TRUE(PollUntil([&] { return groups[to].packets.load(std::memory_order_acquire) == kPackets; }));
  }
  for (MediaLoop* l : loops) Settle(*l);
  int got = 0;
  for (size_t to = 1; to < kLoops; to++) {
    EXPECT_EQ(groups[to].out_of_order, 0);
    for (int last : groups[to].last) got += last == kPackets - 1;
  }
  EXPECT_EQ(got, kSubscribers);

  const LoopChannelFigures busy = LoopChannelTotals();
  EXPECT_EQ(busy.channels - before.channels, kLoops * (kLoops - 1));
  EXPECT_EQ(busy.refused - before.refused, 0u);
  EXPECT_LT(busy.bytes_held - before.bytes_held, kRingBudget);
  const uint64_t resident_busy = ResidentBytes();

  PassIdlePeriod(clock, loops);
  PassIdlePeriod(clock, loops);
  for (size_t from = 0; from < kLoops; from++) {
    const uint64_t over = RunOn(*loops[from], [&] {
      uint64_t n = 0;
      for (size_t to = 0; to < kLoops; to++) {
        if (to != from) n += Ch::For(*loops[to], kRoom, +fan_out).bytes_held() > Ch::kIdleFloorBytes;
      }
      return n;
    });
    EXPECT_EQ(over, 0u) << "pairs from loop " << from << " above the floor";
  }
  const LoopChannelFigures idle = LoopChannelTotals();
  EXPECT_EQ(idle.bytes_held - before.bytes_held, kLoops * (kLoops - 1) * Ch::kIdleFloorBytes);
  // What was given back left the process's resident memory (at least half
  // of it: other threads may have taken some pages meanwhile).
  const uint64_t given_back = busy.bytes_held - idle.bytes_held;
  EXPECT_GE(resident_busy - std::min(resident_busy, ResidentBytes()), given_back / 2);
}

}  // namespace
}  // namespace loop
