#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "pkg/base/repeating_task.h"
#include "pkg/base/testing/alloc_counter.h"
#include "pkg/base/turn_time.h"
#include "loop/media_loop.h"

namespace loop {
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

TEST(MediaLoop, WakesOnlyALoopThatMayBeAsleep) {
  MediaLoop loop("t");
  // Settle: the loop has run whatever it had and sleeps in poll.
  std::promise<void> idle;
  loop.Post([&] { idle.set_value(); });
  ASSERT_EQ(idle.get_future().wait_for(5s), std::future_status::ready);

  // From its own thread: tasks and timers cost no wake-up.
  std::promise<uint64_t> inside;
  loop.Post([&] {
    uint64_t before = loop.wakeups();
    for (int i = 0; i < 100; ++i) loop.Post([] {});
    loop.PostDelayed(1ms, [] {});
    loop.Defer([] {});
    inside.set_value(loop.wakeups() - before);
  });
  auto in = inside.get_future();
  ASSERT_EQ(in.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(in.get(), 0u);

  // From outside, a burst queued behind a blocked task costs one wake-up, and
  // every task still runs.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocked;
  loop.Post([&, gate] {
    blocked.set_value();
    gate.wait();
  });
  ASSERT_EQ(blocked.get_future().wait_for(5s), std::future_status::ready);
  uint64_t before = loop.wakeups();
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      if (ran.fetch_add(1) + 1 == 100) all.set_value();
    });
  }
  // A later timer behind the queued tasks needs no wake-up either.
  loop.PostDelayed(1h, [] {});
  EXPECT_EQ(loop.wakeups() - before, 1u);
  release.set_value();
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 100);

  // A timer from outside on an idle loop still fires (it wakes the loop to
  // shorten its wait).
  std::promise<void> fired;
  loop.PostDelayed(5ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MediaLoop, TimersFireAfterDelayAndCanBeCancelled) {
  MediaLoop loop("t");
  std::promise<base::Duration> fired;
  std::atomic<bool> cancelled_ran{false};
  auto start = loop.clock().Now();
  base::TimerId id = loop.PostDelayed(5ms, [&] { cancelled_ran = true; });
  loop.Cancel(id);
  loop.PostDelayed(20ms, [&] { fired.set_value(loop.clock().Now() - start); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get(), base::Duration(20ms));
  EXPECT_FALSE(cancelled_ran);
}

TEST(MediaLoop, TimerCancelledByAnEarlierTimerOfTheSamePassDoesNotRun) {
  // The loop's time stands still until the test moves it, so both timers fall
  // due in one pass.
  base::ManualClock clock;
  MediaLoop loop("t", clock);
  std::atomic<base::TimerId> second{0};
  std::atomic<bool> second_ran{false};
  std::promise<void> done;
  loop.PostDelayed(1s, [&] {
    loop.Cancel(second.load());
    loop.Post([&] { done.set_value(); });
  });
  second = loop.PostDelayed(1s, [&] { second_ran = true; });
  clock.Advance(2s);
  loop.Post([] {});  // wakes the loop to see the new time
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second_ran);
}

TEST(MediaLoop, TurnTimeIsReadOnceATurnAndMovesOnWithTheNextTurn) {
  // Per-packet stamps take the turn's start; they must not trail the clock
  // past the turn, nor off the loop.
  base::ManualClock clock;
  MediaLoop loop("t", clock);
  struct AtEnd final : LoopTask {
    const base::Clock* clock = nullptr;
    std::promise<base::TimePoint> seen;
    void RunOnLoop() override { seen.set_value(base::TurnNow(*clock)); }
  } at_end;
  at_end.clock = &clock;
  const base::TimePoint t0 = clock.Now();
  std::promise<std::pair<base::TimePoint, base::TimePoint>> in_turn;
  loop.Post([&] {
    const base::TimePoint first = base::TurnNow(clock);
    clock.Advance(3ms);
    loop.AtTurnEnd(at_end);
    in_turn.set_value({first, base::TurnNow(clock)});
  });
  auto f = in_turn.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::pair(t0, t0));
  auto end = at_end.seen.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get(), t0 + 3ms);  // after the turn's dispatch: the clock itself

  std::promise<base::TimePoint> next_turn;
  loop.Post([&] { next_turn.set_value(base::TurnNow(clock)); });
  auto next = next_turn.get_future();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), t0 + 3ms);

  clock.Advance(2ms);
  EXPECT_EQ(base::TurnNow(clock), t0 + 5ms);
}

TEST(MediaLoop, StopFromItsOwnThreadDoesNotJoinItself) {
  auto loop = std::make_unique<MediaLoop>("t");
  std::promise<void> stopped;
  loop->Post([&] {
    loop->Stop();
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
    if (++runs == 3) three.set_value();
    return runs < 3 ? base::Duration(1ms) : base::Duration::zero();
  });
  ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MediaLoop, RepeatingTaskReArmsWithoutAllocatingOnTheLoop) {
  MediaLoop loop("t");
  std::atomic<int> runs{0};
  std::atomic<uint64_t> at_10{0}, at_200{0};
  std::promise<void> done;
  base::RepeatingTask task, other;
  // A second ticker keeps the heap busy with entries of other due times.
  other.Start(loop, 3ms, []() -> base::Duration { return 3ms; });
  task.Start(loop, 1ms, [&]() -> base::Duration {
    const int n = ++runs;
    if (n == 10) at_10 = base::testing::ThreadAllocations();
    if (n == 200) {
      at_200 = base::testing::ThreadAllocations();
      done.set_value();
      return base::Duration::zero();
    }
    return 1ms;
  });
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(at_200 - at_10, 0u) << "allocations on the loop thread between runs 10 and 200";
}

TEST(MediaLoop, RepeatingTaskStoppedFromAnotherThreadWhileItFires) {
  // Start and Stop from this thread race with the loop re-arming and firing
  // the same tasks; the sanitizers catch a run on a freed task, and every
  // stopped task must run no more.
  MediaLoop loop("t");
  std::atomic<int> runs{0};
  for (int round = 0; round < 300; ++round) {
    base::RepeatingTask task;
    task.Start(loop, base::Duration::zero(), [&]() -> base::Duration { return ++runs, 1us; });
    const int before = runs.load();
    while (runs.load() == before && round % 2 == 0) std::this_thread::yield();
    task.Stop();
  }
  // Nothing stopped fires again: once the loop has run a task posted after
  // the last Stop, the count stays.
  std::promise<void> flushed;
  loop.Post([&] { flushed.set_value(); });
  ASSERT_EQ(flushed.get_future().wait_for(10s), std::future_status::ready);
  const int settled = runs.load();
  std::promise<void> later;
  loop.PostDelayed(20ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs.load(), settled);
}

TEST(MediaLoop, RepeatingTaskOutlivesItsStoppedLoop) {
  // The loop stops first; the task's entry stays unfired and its Stop still
  // takes it out (the leak checker sees a task that was never let go).
  MediaLoop loop("t");
  std::atomic<int> runs{0};
  base::RepeatingTask task;
  task.Start(loop, 1h, [&]() -> base::Duration { return ++runs, 1h; });
  loop.Stop();
  base::RepeatingTask late;
  late.Start(loop, base::Duration::zero(), [&]() -> base::Duration { return ++runs, 1ms; });
  task.Stop();
  late.Stop();
  EXPECT_EQ(runs.load(), 0);
}

// Two UDP sockets on loopback: the test writes to `to`, the loop reads `from`.
struct UdpPair {
  UdpPair() {
    from = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    to = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(from, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(getsockname(from, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(connect(to, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~UdpPair() {
    close(from);
    close(to);
  }
  void Send() const { EXPECT_EQ(send(to, "x", 1, 0), 1); }
  int from = -1;
  int to = -1;
};

struct Reader final : FdWatch {
  explicit Reader(int f) : fd(f) {}
  void OnReadable() override {
    char b[16];
    while (recv(fd, b, sizeof(b), MSG_DONTWAIT) > 0) ++read;
    if (on_read) on_read();
  }
  int fd;
  std::atomic<int> read{0};
  std::function<void()> on_read;
};

// Polls until cond holds or a generous deadline passes.
bool PollUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// True when the loop's thread sleeps (in poll: it has nothing else to wait on)
// and made no turn while we looked.
bool Asleep(MediaLoop& loop) {
  const uint64_t turns = loop.turns();
  std::ifstream stat("/proc/self/task/" + std::to_string(loop.thread_id()) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S' && loop.turns() == turns;
}

void OnLoop(MediaLoop& loop, std::function<void()> f) {
  std::promise<void> done;
  loop.Post([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(MediaLoop, WatchedSocketCostsOneTurnPerWakeUp) {
  // GLib's default for a source with descriptors writes the context's eventfd
  // twice around each dispatch, which makes a second turn per datagram.
  MediaLoop loop("t");
  UdpPair udp;
  Reader reader(udp.from);
  OnLoop(loop, [&] { loop.Watch(udp.from, reader); });
  constexpr int kDatagrams = 60;
  uint64_t turns = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    // Each datagram finds the loop asleep in poll, and is counted once the
    // loop sleeps again: a turn the dispatch caused has come by then.
    ASSERT_TRUE(PollUntil([&] { return Asleep(loop); }));
    const uint64_t before = loop.turns();
    udp.Send();
    ASSERT_TRUE(PollUntil([&] { return reader.read.load() == i + 1 && loop.turns() > before && Asleep(loop); }));
    turns += loop.turns() - before;
  }
  EXPECT_LE(turns, kDatagrams + kDatagrams / 4);
  OnLoop(loop, [&] { loop.Unwatch(reader); });
}

TEST(MediaLoop, WatchesTakenOffFromInsideRunNoMore) {
  MediaLoop loop("t");
  UdpPair a, b, c;
  Reader ra(a.from), rb(b.from), rc(c.from);
  // a's reader takes itself and b's off; c's stays.
  ra.on_read = [&] {
    loop.Unwatch(ra);
    loop.Unwatch(rb);
  };
  OnLoop(loop, [&] {
    loop.Watch(a.from, ra);
    loop.Watch(b.from, rb);
    loop.Watch(c.from, rc);
  });
  a.Send();
  ASSERT_TRUE(PollUntil([&] { return ra.read.load() == 1; }));
  const int b_before = rb.read.load();
  for (int i = 0; i < 3; ++i) {
    a.Send();
    b.Send();
    c.Send();
  }
  ASSERT_TRUE(PollUntil([&] { return rc.read.load() == 3; }));
  OnLoop(loop, [] {});  // one more turn after c's reads
  EXPECT_EQ(ra.read.load(), 1);
  EXPECT_EQ(rb.read.load(), b_before);
  OnLoop(loop, [&] { loop.Unwatch(rc); });
}

// A watch that stopped with work in hand asks for the next turn: it runs then
// without its descriptor being readable, once per ask, and never once taken off.
TEST(MediaLoop, RunAgainRunsAWatchInTheNextTurnUntilItIsTakenOff) {
  MediaLoop loop("t");
  UdpPair a;
  Reader r(a.from);
  std::atomic<int> runs{0};
  r.on_read = [&] {
    if (runs.fetch_add(1) + 1 < 3) loop.RunAgain(r);
  };
  OnLoop(loop, [&] {
    ASSERT_FALSE(loop.Watch(a.from, r));
    loop.RunAgain(r);
    loop.RunAgain(r);  // asked twice before it ran: once
  });
  ASSERT_TRUE(PollUntil([&] { return runs.load() == 3; }));
  OnLoop(loop, [] {});
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(r.read.load(), 0);
  OnLoop(loop, [&] {
    loop.RunAgain(r);
    loop.Unwatch(r);
  });
  OnLoop(loop, [] {});
  EXPECT_EQ(runs.load(), 3);
  // A watch taken off is not run for readability either.
  a.Send();
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  EXPECT_EQ(runs.load(), 3);
}

// Runs f on a thread of its own and says whether it ended in time. A hung f is
// left behind (detached) so that the test fails instead of hanging.
bool FinishesWithin(std::chrono::seconds limit, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

TEST(MediaLoop, StopRightAfterStartEnds) {
  // A stop that reaches the thread before it begins to iterate must still end it.
  EXPECT_TRUE(FinishesWithin(60s, [] {
    for (int i = 0; i < 300; ++i) MediaLoop("t").Stop();
  }));
}

TEST(MediaLoop, StopFromATaskWhileAnotherThreadStopsAndJoins) {
  // Either Stop may come first; the other thread's returns only once the
  // loop thread has ended, which it cannot while the task is held.
  for (bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "other thread first" : "task first");
    struct Gates {
      std::promise<void> started, go, stopped_inside, hold, stopper_done;
    };
    auto g = std::make_shared<Gates>();
    auto started = g->started.get_future();
    auto stopped_inside = g->stopped_inside.get_future();
    auto stopper_finished = g->stopper_done.get_future();
    auto* loop = new MediaLoop("t");
    loop->Post([loop, g, go = g->go.get_future().share(), hold = g->hold.get_future().share()] {
      g->started.set_value();
      go.wait();
      loop->Stop();
      g->stopped_inside.set_value();
      hold.wait();
    });
    // The task runs before anyone stops: a stop before it would drop it.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    auto stop_elsewhere = [loop, g] {
      std::thread([loop, g] {
        loop->Stop();
        g->stopper_done.set_value();
      }).detach();
    };
    if (other_first) {
      stop_elsewhere();
      // A refused timer shows that the other thread is inside Stop.
      while (loop->PostDelayed(1h, [] {}) != 0) std::this_thread::yield();
    }
    g->go.set_value();
    ASSERT_EQ(stopped_inside.wait_for(10s), std::future_status::ready);
    if (!other_first) stop_elsewhere();
    EXPECT_EQ(stopper_finished.wait_for(200ms), std::future_status::timeout) << "returned while the loop still ran";
    g->hold.set_value();
    ASSERT_EQ(stopper_finished.wait_for(10s), std::future_status::ready);
    delete loop;  // left alive when a stop hung: its threads still use it
  }
}

TEST(MediaLoop, DeferRunsOutsideTheCurrentDispatchEvenOnceStopped) {
  struct Where {
    std::thread::id thread;
    bool inside_task = false;
  };
  struct Case {
    const char* name;
    // Defers record; in_task is set while a task of the case runs.
    void (*defer)(MediaLoop&, std::function<void()> record, std::atomic<bool>& in_task);
    bool on_caller;
  };
  const Case cases[] = {
      {"running", [](MediaLoop& l, std::function<void()> record, std::atomic<bool>&) { l.Defer(record); }, false},
      {"stopped by its own task",
       [](MediaLoop& l, std::function<void()> record, std::atomic<bool>& in_task) {
         l.Post([&l, record, &in_task] {
           in_task = true;
           l.Stop();
           l.Defer(record);
           in_task = false;
         });
       },
       false},
      {"thread ended",
       [](MediaLoop& l, std::function<void()> record, std::atomic<bool>&) {
         l.Stop();
         l.Defer(record);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = std::make_unique<MediaLoop>("t");
    std::atomic<bool> in_task{false};
    auto ran = std::make_shared<std::promise<Where>>();
    auto where = ran->get_future();
    c.defer(*loop, [ran, &in_task] { ran->set_value({std::this_thread::get_id(), in_task.load()}); }, in_task);
    ASSERT_EQ(where.wait_for(10s), std::future_status::ready);
    Where w = where.get();
    EXPECT_EQ(w.thread == std::this_thread::get_id(), c.on_caller);
    EXPECT_FALSE(w.inside_task);
    loop->Stop();
  }
}

// Posts to the loop when destroyed, as a task holding the last reference to a
// loop-owned object does.
struct PostsWhenDestroyed {
  MediaLoop* loop;
  ~PostsWhenDestroyed() { loop->Post([] {}); }
};

TEST(MediaLoop, DroppedTasksMayPostFromTheirDestructors) {
  struct Case {
    const char* name;
    void (*drop)(MediaLoop&);
  };
  const Case cases[] = {
      {"cancel", [](MediaLoop& l) {
         l.Cancel(l.PostDelayed(1h, [g = std::shared_ptr<PostsWhenDestroyed>(new PostsWhenDestroyed{&l})] {}));
       }},
      {"stop with a timer", [](MediaLoop& l) {
         l.PostDelayed(1h, [g = std::shared_ptr<PostsWhenDestroyed>(new PostsWhenDestroyed{&l})] {});
         l.Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* loop = new MediaLoop("t");
    const bool ended = FinishesWithin(10s, [loop, drop = c.drop] { drop(*loop); });
    ASSERT_TRUE(ended);
    delete loop;  // left alive when the drop hung: its thread still uses it
  }
}

TEST(MediaLoop, TaskAStopLeftUnrunMayCancelATimerWhenTheLoopGoes) {
  // The stopping task and the next one run in one pass; the next one stays
  // unrun and is let go with the loop, cancelling its owner's timer then.
  struct CancelsWhenDestroyed {
    MediaLoop* loop;
    base::TimerId timer;
    ~CancelsWhenDestroyed() { loop->Cancel(timer); }
  };
  auto* loop = new MediaLoop("t");
  std::promise<void> stopped;
  loop->Post([loop, &stopped] {
    const base::TimerId timer = loop->PostDelayed(1h, [] {});
    loop->Post([g = std::shared_ptr<CancelsWhenDestroyed>(new CancelsWhenDestroyed{loop, timer})] {});
    loop->Post([loop, &stopped] {
      loop->Stop();
      stopped.set_value();
    });
    loop->Post([g = std::shared_ptr<CancelsWhenDestroyed>(new CancelsWhenDestroyed{loop, timer})] {
      ADD_FAILURE() << "ran after stop";
    });
  });
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  delete loop;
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
  EXPECT_EQ(&pool.Acquire(), &b);
}

// A process that taskset (or a cpuset) gave a few cores gets a loop per core
// it may use, not one per core of the machine, which would only take turns.
TEST(LoopPool, OneLoopPerCoreTheProcessMayUse) {
  cpu_set_t old;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(old), &old), 0);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &old)) first = c;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
  const size_t pinned = LoopPool(0).size();
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(old), &old), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(LoopPool(0).size(), static_cast<size_t>(CPU_COUNT(&old)));
}

}  // namespace
}  // namespace loop
