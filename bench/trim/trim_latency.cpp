// Media loop turns while the allocator is trimmed. --loops media loops carry
// the timers of --events events of --participants participants each: every
// participant ticks every 20 ms and allocates and frees what a report round
// does, and a probe on each loop measures how late its 1 ms timer fires and
// how long each participant's tick takes. Meanwhile, every --trim-every ms,
// 16 threads make a burst like 16 inflated offers (--offer-mb of mid-sized
// blocks each, freed again behind small blocks that stay), which leaves
// hundreds of MB free and resident in the arenas; in the second window a MemoryTrimmer on a worker
// pool trims after each burst. The loops are measured between the bursts
// only (while one runs its threads take the cores), so that the trim is the
// one difference between the windows. Prints, per window, the latest probe,
// the longest tick, the trims and what they gave back.
//
//   bench_trim_latency [--loops=4] [--events=100] [--participants=5] [--seconds=5]
//                      [--trim-every=300] [--offer-mb=15] [--arena-max=0]
//
// --arena-max sets M_ARENA_MAX before any thread starts (0: glibc's default
// of eight per core); 1 puts the loops in the same arena as the bursts, the
// worst case for a trim, which walks each arena under its lock.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "loop/media_loop.h"
#include "pkg/base/memory_trimmer.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int loops = 4;
  int events = 100;
  int participants = 5;
  double seconds = 5;
  int trim_every_ms = 300;
  int offer_mb = 15;
  int arena_max = 0;
};

void AtomicMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Off while a burst runs: its 16 threads take the cores and would hide what
// the trim does. The generation moves at each burst's start.
std::atomic<bool> measuring{false};
std::atomic<uint64_t> generation{0};

struct Window {
  std::atomic<int64_t> probe_late_us{0};  // the latest a 1 ms probe fired
  std::atomic<int64_t> tick_us{0};        // the longest participant tick
  std::atomic<int64_t> probes_over_5ms{0};
  std::atomic<int64_t> ticks{0};
};

// What one participant does in a report round: a few packets' worth of
// buffers and a line of text, made and let go.
void ParticipantRound(uint64_t n) {
  std::vector<std::unique_ptr<uint8_t[]>> bufs;
  for (int i = 0; i < 4; ++i) {
    bufs.emplace_back(new uint8_t[200 + (n * 37 + static_cast<uint64_t>(i) * 101) % 1400]);
    bufs.back()[0] = static_cast<uint8_t>(n);
  }
  std::string line = "stats " + std::to_string(n) + std::string(64 + n % 256, 's');
  if (line.size() == 1) std::abort();  // keeps the work from being folded away
}

// 16 threads each hold an offer's worth of mid-sized blocks (below the
// mapping threshold, so they come from the arenas), as inflating and parsing
// one does, with a small block kept after each until the next burst: the
// freed memory cannot go back at the arenas' tops and stays resident until
// a trim.
std::mutex pins_mu;
std::vector<std::unique_ptr<char[]>> pins;

void Burst(int offer_mb) {
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(16);
  {
    std::lock_guard lock(pins_mu);
    pins.clear();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([offer_mb, &mine = kept[static_cast<size_t>(t)]] {
      constexpr size_t kBlock = 64 * 1024;
      const size_t blocks = (static_cast<size_t>(offer_mb) << 20) / kBlock;
      std::vector<std::unique_ptr<char[]>> held;
      for (size_t i = 0; i < blocks; ++i) {
        held.emplace_back(new char[kBlock]);
        std::memset(held.back().get(), 'v', kBlock);
        mine.emplace_back(new char[64]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(pins_mu);
  for (auto& k : kept) std::move(k.begin(), k.end(), std::back_inserter(pins));
}

void RunWindow(const Options& o, std::vector<std::unique_ptr<loop::MediaLoop>>& loops, bool trims, Window& w,
               base::MemoryTrimmer* trimmer) {
  std::vector<std::unique_ptr<base::RepeatingTask>> tasks;
  std::atomic<uint64_t> round{0};
  for (size_t l = 0; l < loops.size(); ++l) {
    auto& lp = *loops[l];
    auto probe = std::make_unique<base::RepeatingTask>();
    struct Last {
      SteadyClock::time_point due;
      uint64_t generation = UINT64_MAX;
    };
    auto last = std::make_shared<Last>();
    probe->Start(lp, 1ms, [&w, last] {
      const auto now = SteadyClock::now();
      const uint64_t gen = generation.load();
      if (measuring.load() && gen == last->generation) {
        const int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(now - last->due).count();
        AtomicMax(w.probe_late_us, late);
        if (late > 5000) w.probes_over_5ms++;
      }
      last->due = now + 1ms;
      last->generation = measuring.load() ? gen : UINT64_MAX;
      return base::Duration(1ms);
    });
    tasks.push_back(std::move(probe));
  }
  const int sessions = o.events * o.participants;
  for (int i = 0; i < sessions; ++i) {
    auto& lp = *loops[static_cast<size_t>(i) % loops.size()];
    auto t = std::make_unique<base::RepeatingTask>();
    t->Start(lp, std::chrono::microseconds(20000 * i / sessions + 1), [&w, &round] {
      const auto start = SteadyClock::now();
      const bool counted = measuring.load();
      ParticipantRound(round.fetch_add(1, std::memory_order_relaxed));
      if (counted && measuring.load()) {
        AtomicMax(w.tick_us,
                  std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count());
        w.ticks++;
      }
      return base::Duration(20ms);
    });
    tasks.push_back(std::move(t));
  }
  const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(o.seconds));
  while (SteadyClock::now() < until) {
    const auto next = SteadyClock::now() + std::chrono::milliseconds(o.trim_every_ms);
    measuring = false;
    generation++;
    Burst(o.offer_mb);
    measuring = true;
    if (trims) trimmer->Request();
    std::this_thread::sleep_until(next);  // the pace of the bursts
  }
  measuring = false;
  for (auto& t : tasks) t->Stop();
  tasks.clear();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return benchutil::FlagValue(arg, flag); };
    if (auto v = value("--loops")) {
      o.loops = std::stoi(std::string(*v));
    } else if (auto v = value("--events")) {
      o.events = std::stoi(std::string(*v));
    } else if (auto v = value("--participants")) {
      o.participants = std::stoi(std::string(*v));
    } else if (auto v = value("--seconds")) {
      o.seconds = std::stod(std::string(*v));
    } else if (auto v = value("--trim-every")) {
      o.trim_every_ms = std::stoi(std::string(*v));
    } else if (auto v = value("--offer-mb")) {
      o.offer_mb = std::stoi(std::string(*v));
    } else if (auto v = value("--arena-max")) {
      o.arena_max = std::stoi(std::string(*v));
    } else {
      std::fprintf(stderr, "usage: see the head of bench/trim/trim_latency.cpp\n");
      return 2;
    }
  }
  if (o.loops < 1 || o.trim_every_ms < 1) return 2;
  if (o.arena_max > 0) mallopt(M_ARENA_MAX, o.arena_max);

  std::vector<std::unique_ptr<loop::MediaLoop>> loops;
  for (int i = 0; i < o.loops; ++i) loops.push_back(std::make_unique<loop::MediaLoop>("loop-" + std::to_string(i)));
  loop::MediaLoop timers("trim-timers");
  base::WorkerPool pool(2, 16);
  std::mutex mu;
  std::vector<base::TrimReport> reports;
  base::MemoryTrimmer trimmer(timers, pool, std::chrono::milliseconds(o.trim_every_ms / 2));
  trimmer.SetObserver([&](const base::TrimReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  });

  std::printf("# %d loops, %d events of %d participants (a tick every 20 ms each), a burst of 16 offers of %d MB "
              "every %d ms, %s arenas\n",
              o.loops, o.events, o.participants, o.offer_mb, o.trim_every_ms,
              o.arena_max > 0 ? std::to_string(o.arena_max).c_str() : "default");
  std::printf("\n| window | latest 1 ms probe, ms | probes > 5 ms late | longest tick, ms | ticks | trims | longest "
              "trim, ms | released MB | RSS after, MB |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const bool trims : {false, true}) {
    Window w;
    {
      std::lock_guard lock(mu);
      reports.clear();
    }
    RunWindow(o, loops, trims, w, &trimmer);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.trim_every_ms));  // the last trim's end
    double longest = 0, released = 0;
    size_t n = 0;
    {
      std::lock_guard lock(mu);
      n = reports.size();
      for (const auto& r : reports) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(r.took).count());
        released += static_cast<double>(r.Released()) / (1 << 20);
      }
    }
    std::printf("| %s | %.2f | %lld | %.2f | %lld | %zu | %.1f | %.0f | %.0f |\n", trims ? "bursts, trims" : "bursts",
                static_cast<double>(w.probe_late_us.load()) / 1000, static_cast<long long>(w.probes_over_5ms.load()),
                static_cast<double>(w.tick_us.load()) / 1000, static_cast<long long>(w.ticks.load()), n, longest,
                released, static_cast<double>(base::ResidentBytes()) / (1 << 20));
    std::fflush(stdout);
  }
  for (auto& l : loops) l->Stop();
  timers.Stop();
  std::printf("\nresult: ok\n");
  return 0;
}
