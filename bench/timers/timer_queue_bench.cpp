// The timer store of a media loop under the load of many connections: each
// connection keeps a few tickers (reports, feedback, statistics, liveness) that
// fire and re-arm in place, and posts one-shot tasks. Entries are objects of
// their owners, scattered over the heap and cold by the time they fire; with
// thousands armed, the cost of a re-arm is the cache lines the heap touches.
//
//   bench_timers [--benchmark_filter=...] [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "pkg/base/timer_queue.h"

namespace {

using namespace std::chrono_literals;

// An owner's timer with the rest of its owner around it.
struct Ticker final : base::TimerEntry {
  void OnTimer() override {}
  base::Duration interval{};
  char owner[448] = {};
};

// The intervals of a connection's tickers.
constexpr base::Duration kIntervals[] = {20ms, 100ms, 1s, 1s, 2500ms, 5s};

struct Armed {
  base::TimerQueue queue;
  std::vector<std::unique_ptr<Ticker>> tickers;
  base::TimePoint now{std::chrono::seconds(1000)};

  explicit Armed(size_t n) {
    std::mt19937_64 rng(7);
    tickers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto t = std::make_unique<Ticker>();
      t->interval = kIntervals[i % std::size(kIntervals)];
      tickers.push_back(std::move(t));
    }
    // Arming order unlike allocation order, as connections come and go.
    std::vector<Ticker*> order;
    for (auto& t : tickers) order.push_back(t.get());
    std::shuffle(order.begin(), order.end(), rng);
    for (Ticker* t : order) {
      const auto phase = std::uniform_int_distribution<int64_t>(0, t->interval.count() - 1)(rng);
      queue.Arm(*t, now + base::Duration(phase));
    }
  }
};

// The earliest ticker fires and re-arms one interval on.
void BM_TickerFireAndRearm(benchmark::State& state) {
  Armed a(static_cast<size_t>(state.range(0)));
  base::TimerQueue::Due due;
  for (auto _ : state) {
    if (!a.queue.TakeDue(base::TimePoint::max(), due)) state.SkipWithError("empty");
    auto* t = static_cast<Ticker*>(due.entry);
    a.queue.Arm(*t, due.due + t->interval);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickerFireAndRearm)->Arg(100)->Arg(2000)->Arg(20000);

// A ticker moved before it fires (a pacer or retransmission pushed back).
void BM_TickerMove(benchmark::State& state) {
  Armed a(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<size_t> pick(0, a.tickers.size() - 1);
  for (auto _ : state) {
    Ticker& t = *a.tickers[pick(rng)];
    a.queue.Arm(t, a.now + t.interval);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickerMove)->Arg(100)->Arg(2000)->Arg(20000);

// A one-shot task posted among the armed tickers, then cancelled.
void BM_PostAndCancel(benchmark::State& state) {
  Armed a(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    base::TimerId id = a.queue.Post(a.now + 50ms, [] {});
    benchmark::DoNotOptimize(a.queue.Cancel(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndCancel)->Arg(100)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
