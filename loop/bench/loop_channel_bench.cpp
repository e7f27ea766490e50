// Push and drain between two media loops: the channel of this tree against
// the ring it replaced (every slot made with the ring, kept as a copy here),
// per entry of the video fan-out's size, in source turns of 1 to 2048 entries
// (a turn beyond a segment crosses segments; one beyond a quarter of the
// room wakes the target early). Besides the wall time, the CPU time both
// loops spent per entry.
//
//   loop_bench [--benchmark_filter=...] [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loop/loop_channel.h"
#include "loop/media_loop.h"

namespace loop {
namespace {

// The ring as it was: a power-of-two array of slots, all made up front.
template <typename T>
class OldLoopChannel {
 public:
  using Deliver = void (*)(T& entry);

  // The channel from the calling thread's loop (or from off any loop) to
  // target, made on first use with room for `capacity` entries (rounded up
  // to a power of two). Not for calls on the target loop itself.
  static OldLoopChannel& For(MediaLoop& target, size_t capacity, Deliver deliver) {
    if (MediaLoop::Current() != nullptr) {
      // Ids are never reused, so an entry for a loop that has gone is never
      // matched again.
      thread_local std::vector<std::pair<uint64_t, OldLoopChannel*>> mine;
      for (const auto& [id, ch] : mine) {
        if (id == target.id()) return *ch;
      }
      auto ch = std::make_shared<OldLoopChannel>(target, capacity, deliver, false);
      target.Adopt(ch);
      mine.emplace_back(target.id(), ch.get());
      return *ch;
    }
    static std::mutex mu;
    static std::unordered_map<uint64_t, OldLoopChannel*> shared;
    std::lock_guard lock(mu);
    OldLoopChannel*& ch = shared[target.id()];
    if (ch == nullptr) {
      auto made = std::make_shared<OldLoopChannel>(target, capacity, deliver, true);
      target.Adopt(made);
      ch = made.get();
    }
    return *ch;
  }

  OldLoopChannel(MediaLoop& target, size_t capacity, Deliver deliver, bool shared_producers)
      : target_(target),
        mask_(RoundUp(capacity) - 1),
        early_mask_(mask_ >> 2),
        slots_(MakeSlots(mask_ + 1)),
        deliver_(deliver),
        shared_producers_(shared_producers),
        drain_(*this),
        flush_(*this) {}
  OldLoopChannel(const OldLoopChannel&) = delete;
  OldLoopChannel& operator=(const OldLoopChannel&) = delete;
  ~OldLoopChannel() {
    for (size_t i = 0; i <= mask_; i++) slots_[i].~T();
    ::operator delete(slots_, std::align_val_t{alignof(T)});
  }

  // Moves entry in; false, leaving it, when the channel is full.
  bool Push(T& entry) {
    if (shared_producers_) {
      {
        std::lock_guard lock(producer_mu_);
        if (!PushOne(entry)) return false;
      }
      target_.Ring(drain_);
      return true;
    }
    if (!PushOne(entry)) return false;
    if ((tail_.load(std::memory_order_relaxed) & early_mask_) == 0) target_.Ring(drain_);
    if (MediaLoop* from = MediaLoop::Current()) from->AtTurnEnd(flush_);
    return true;
  }

  size_t capacity() const { return mask_ + 1; }
  MediaLoop& target() const { return target_; }

 private:
  static size_t RoundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }

  static T* MakeSlots(size_t n) {
    T* slots = static_cast<T*>(::operator new(sizeof(T) * n, std::align_val_t{alignof(T)}));
    for (size_t i = 0; i < n; i++) new (&slots[i]) T();
    return slots;
  }

  bool PushOne(T& entry) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_seen_ > mask_) {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (tail - head_seen_ > mask_) return false;
    }
    slots_[tail & mask_] = std::move(entry);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // On the target: what was queued when it started; a later batch rings again.
  // A drain that has run for a slice of the loop's time, or that sees a
  // posted task waiting, rings itself for the rest and returns, so that what
  // other threads posted (a session's set-up, a stop) runs between entries:
  // one entry may fan out to hundreds of senders, and a whole backlog at once
  // held every such hop for tens of milliseconds.
  void Drain() {
    size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    const base::Clock& clock = target_.clock();
    const base::TimePoint start = clock.Now();
    while (head != tail) {
      T entry = std::move(slots_[head & mask_]);
      slots_[head & mask_] = T();
      // The slot is free before the entry is delivered: what delivery does
      // (even pushing back to a loop) never waits on this channel.
      head_.store(++head, std::memory_order_release);
      deliver_(entry);
      if (head != tail && (target_.TasksWaiting() || clock.Now() - start >= MediaLoop::kTurnSlice)) {
        target_.Ring(drain_);
        return;
      }
    }
  }

  struct DrainTask final : LoopTask {
    explicit DrainTask(OldLoopChannel& c) : channel(c) {}
    void RunOnLoop() override { channel.Drain(); }
    OldLoopChannel& channel;
  };
  struct FlushTask final : LoopTask {
    explicit FlushTask(OldLoopChannel& c) : channel(c) {}
    void RunOnLoop() override { channel.target_.Ring(channel.drain_); }
    OldLoopChannel& channel;
  };

  MediaLoop& target_;
  const size_t mask_;
  const size_t early_mask_;  // a quarter of the ring
  T* const slots_;           // every slot made, empty until pushed to
  const Deliver deliver_;
  const bool shared_producers_;
  std::mutex producer_mu_;  // only with shared producers
  DrainTask drain_;         // rung on the target
  FlushTask flush_;         // at the end of the producer loop's turn
  // Consumer's index and producer's index, each on its own cache line, and
  // the producer's last look at the consumer's.
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  size_t head_seen_ = 0;
};


struct Entry {
  uint64_t seq = 0;
  std::atomic<uint64_t>* delivered = nullptr;
  char header_and_payload_ref[96] = {};
};

void Deliver(Entry& e) { e.delivered->store(e.seq + 1, std::memory_order_release); }

constexpr size_t kRoom = 8192;

// One iteration: the source runs a batch of turns (one posted task each) of
// `turn` entries, 8192 entries in all, and the iteration ends once the
// target has delivered them; turns queue behind each other, so the figure is
// throughput with the target draining while the source pushes.
// With `paced`, each turn waits for the last to be delivered: the queue then
// holds no more than a turn, as between loops in a conference.
template <template <typename> class Channel, bool paced>
void PushAndDrain(benchmark::State& state) {
  const size_t turn = static_cast<size_t>(state.range(0));
  const size_t turns = std::max<size_t>(1, kRoom / turn);
  MediaLoop target("target");  // goes last
  MediaLoop source("source");
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> refused{0};
  uint64_t pushed = 0;
  const base::Duration cpu_before = source.CpuTime() + target.CpuTime();
  for (auto _ : state) {
    for (size_t t = 0; t < turns; t++) {
      const uint64_t first = pushed;
      source.Post([&, first, turn] {
        auto& ch = Channel<Entry>::For(target, kRoom, &Deliver);
        for (size_t i = 0; i < turn; i++) {
          Entry e;
          e.seq = first + i;
          e.delivered = &delivered;
          if (!ch.Push(e)) refused.fetch_add(1, std::memory_order_relaxed);
        }
      });
      pushed += turn;
      if (paced) {
        while (delivered.load(std::memory_order_acquire) < pushed) std::this_thread::yield();
      }
    }
    // A refused entry would leave a gap that the last one delivered covers.
    while (delivered.load(std::memory_order_acquire) < pushed) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  state.counters["refused"] = static_cast<double>(refused.load());
  state.counters["ring_KiB"] = static_cast<double>(LoopChannelTotals().bytes_held) / 1024;
  // What both loops spent per entry: less at the mercy of a loaded machine's
  // scheduling than the wall time.
  const base::Duration cpu = source.CpuTime() + target.CpuTime() - cpu_before;
  state.counters["loop_cpu_ns_per_entry"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(cpu).count()) /
      static_cast<double>(std::max<uint64_t>(1, pushed));
}

void New(benchmark::State& state) { PushAndDrain<LoopChannel, false>(state); }
void Old(benchmark::State& state) { PushAndDrain<OldLoopChannel, false>(state); }
void NewPaced(benchmark::State& state) { PushAndDrain<LoopChannel, true>(state); }
void OldPaced(benchmark::State& state) { PushAndDrain<OldLoopChannel, true>(state); }

BENCHMARK(Old)->Arg(1)->Arg(16)->Arg(256)->Arg(2048)->UseRealTime();
BENCHMARK(New)->Arg(1)->Arg(16)->Arg(256)->Arg(2048)->UseRealTime();
BENCHMARK(OldPaced)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(NewPaced)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace loop

BENCHMARK_MAIN();
