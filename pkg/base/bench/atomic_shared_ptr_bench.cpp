// What a packet pays to take the current snapshot of a track (its senders),
// against libstdc++'s std::atomic<std::shared_ptr> that the holder replaces.
// Threads(1) is the usual case, one loop writing a track; Threads(4) loads
// one holder from four threads at once, which the packet path avoids.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "pkg/base/atomic_shared_ptr.h"

namespace {

struct Snapshot {
  int senders = 10;
};

template <typename Holder>
void LoadLoop(benchmark::State& state, Holder& holder) {
  for (auto _ : state) {
    auto s = holder.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(s->senders);
  }
}

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  static base::AtomicSharedPtr<const Snapshot> holder(std::make_shared<const Snapshot>());
  LoadLoop(state, holder);
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(4);

void BM_StdAtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const Snapshot>> holder(std::make_shared<const Snapshot>());
  LoadLoop(state, holder);
}
BENCHMARK(BM_StdAtomicSharedPtrLoad)->Threads(1)->Threads(4);

// A load while another thread replaces the snapshot all the time (a bound
// or unbound sender on every iteration, far above any real rate).
void BM_AtomicSharedPtrLoadUnderStores(benchmark::State& state) {
  static base::AtomicSharedPtr<const Snapshot> holder(std::make_shared<const Snapshot>());
  if (state.thread_index() == 0) {
    const auto next = std::make_shared<const Snapshot>();
    for (auto _ : state) holder.store(next, std::memory_order_release);
  } else {
    LoadLoop(state, holder);
  }
}
BENCHMARK(BM_AtomicSharedPtrLoadUnderStores)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
