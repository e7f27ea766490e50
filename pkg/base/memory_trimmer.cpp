#include "pkg/base/memory_trimmer.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SFU_SANITIZER_ALLOCATOR 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ ships the sanitizer runtime without its interface headers; the
// runtime exports this function all the same.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace base {

uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t AllocatorLiveBytes() {
#if defined(SFU_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

TrimReport TrimAllocator() {
  // The resident size, not mallinfo2: malloc_trim hands back the pages inside
  // free chunks with madvise, which leaves the arenas' own figures as they
  // were, and mallinfo2 would walk every free chunk under the arena locks a
  // second time.
  TrimReport r;
  const auto start = std::chrono::steady_clock::now();
  r.residentBefore = ResidentBytes();
  ::malloc_trim(0);
  r.residentAfter = ResidentBytes();
  r.took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return r;
}

struct MemoryTrimmer::State {
  State(Scheduler& s, WorkerPool& p, Duration i, TrimFunction t)
      : timers(s), pool(p), minInterval(i), trim(std::move(t)) {}
  Scheduler& timers;
  WorkerPool& pool;
  const Duration minInterval;
  const TrimFunction trim;

  std::mutex mu;  // leaf: neither the trim nor the observer runs under it; guards what follows
  Observer observer;
  bool pending = false;  // a trim is put off on the timers or waits on the pool
  bool running = false;
  bool stopped = false;
  std::optional<TimePoint> lastStart;
  TimerId timer = 0;
  uint64_t trims = 0;

  // With mu held: how long a trim asked for now has to wait.
  Duration WaitLocked() const {
    if (!lastStart) return Duration::zero();
    const TimePoint due = *lastStart + minInterval;
    const TimePoint now = timers.clock().Now();
    return due > now ? due - now : Duration::zero();
  }
};

MemoryTrimmer::MemoryTrimmer(Scheduler& timers, WorkerPool& pool, Duration minInterval, TrimFunction trim)
    : state_(std::make_shared<State>(timers, pool, minInterval, std::move(trim))) {}

MemoryTrimmer::~MemoryTrimmer() {
  TimerId timer = 0;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    timer = std::exchange(state_->timer, 0);
  }
  if (timer != 0) state_->timers.Cancel(timer);
}

void MemoryTrimmer::SetObserver(Observer observer) {
  std::lock_guard lock(state_->mu);
  state_->observer = std::move(observer);
}

uint64_t MemoryTrimmer::Trims() const {
  std::lock_guard lock(state_->mu);
  return state_->trims;
}

void MemoryTrimmer::Request() {
  Duration wait{};
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped || state_->pending) return;
    state_->pending = true;
    wait = state_->WaitLocked();
  }
  // Even a trim that may start now is handed to the pool from the timers'
  // thread: the caller may be a media loop, which must not start a thread
  // of the pool.
  std::weak_ptr<State> weak = state_;
  const TimerId id = state_->timers.PostDelayed(wait, [weak] {
    if (auto s = weak.lock()) Submit(s);
  });
  std::lock_guard lock(state_->mu);
  state_->timer = id;
}

void MemoryTrimmer::Submit(const std::shared_ptr<State>& state) {
  if (state->pool.TrySubmit([state] { Run(state); })) return;
  // A pool that is full or going away: the next request tries again.
  std::lock_guard lock(state->mu);
  state->pending = false;
}

void MemoryTrimmer::Run(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mu);
    state->pending = false;
    state->timer = 0;
    if (state->stopped) return;
    if (state->running) {
      // The last trim outlasted the interval: this one follows it rather
      // than walking the arenas beside it.
      state->pending = true;
      std::weak_ptr<State> weak = state;
      state->timer = state->timers.PostDelayed(state->minInterval, [weak] {
        if (auto s = weak.lock()) Submit(s);
      });
      return;
    }
    state->running = true;
    state->lastStart = state->timers.clock().Now();
  }
  const TrimReport report = state->trim();
  Observer observer;
  {
    std::lock_guard lock(state->mu);
    state->running = false;
    ++state->trims;
    observer = state->observer;
  }
  if (observer) observer(report);
}

namespace {
std::mutex process_mu;  // leaf
std::shared_ptr<MemoryTrimmer>& ProcessTrimmer() {
  static auto* trimmer = new std::shared_ptr<MemoryTrimmer>();  // outlives every caller
  return *trimmer;
}
}  // namespace

void SetProcessTrimmer(std::shared_ptr<MemoryTrimmer> trimmer) {
  std::shared_ptr<MemoryTrimmer> old;
  {
    std::lock_guard lock(process_mu);
    old = std::exchange(ProcessTrimmer(), std::move(trimmer));
  }
}

void RequestTrim() {
  std::shared_ptr<MemoryTrimmer> trimmer;
  {
    std::lock_guard lock(process_mu);
    trimmer = ProcessTrimmer();
  }
  if (trimmer) trimmer->Request();
}

}  // namespace base
