#pragma once

// Giving the allocator's free memory back to the system once a burst of
// allocations is over (an event or a heavy session ended, a large request
// was refused). glibc keeps freed memory in its arenas for reuse, so without
// a trim a process that once held a few hundred megabytes for a moment keeps
// them resident for good.
//
// The trim runs on a worker pool, never on the caller's thread: malloc_trim
// takes each arena's lock while it walks that arena, and a media loop must
// not be the one that waits for it. Requests are rate-limited: one that comes
// within kMinTrimInterval of the last trim's start is put off until the
// interval has passed, and one that comes while a trim is pending joins it.
//
//   auto trimmer = std::make_shared<MemoryTrimmer>(timers, pool);
//   SetProcessTrimmer(trimmer);   // at start-up
//   RequestTrim();                // where a burst ends; never waits

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/worker_pool.h"

namespace base {

// The least time from the start of one trim to the start of the next: a
// burst of session ends makes one trim at once and one after the last of
// them, not one each.
inline constexpr Duration kMinTrimInterval = std::chrono::seconds(2);

// What the allocator held before and after a trim.
struct TrimReport {
  uint64_t residentBefore = 0;  // the process's resident bytes
  uint64_t residentAfter = 0;
  Duration took{};
  // Resident bytes given back; 0 when other threads took more meanwhile.
  uint64_t Released() const { return residentBefore > residentAfter ? residentBefore - residentAfter : 0; }
};

// The process's resident bytes (/proc/self/statm); 0 when it cannot be read.
uint64_t ResidentBytes();

// The bytes the program holds allocated now: the sanitizer allocator's count
// under AddressSanitizer or ThreadSanitizer, else glibc's in-use bytes (small
// chunks and mapped blocks). For tests and debug hooks: it walks every arena
// under its lock.
uint64_t AllocatorLiveBytes();

// Returns the free memory of every arena to the system: malloc_trim(0).
TrimReport TrimAllocator();

class MemoryTrimmer {
 public:
  using TrimFunction = std::function<TrimReport()>;
  using Observer = std::function<void(const TrimReport&)>;

  // timers put off the requests that come too soon; the trims run on pool.
  // Both must outlive the trimmer's pending work: the process's do.
  MemoryTrimmer(Scheduler& timers, WorkerPool& pool, Duration minInterval = kMinTrimInterval,
                TrimFunction trim = TrimAllocator);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Called on the pool after each trim (metrics, a log line). Set it before
  // the first Request.
  void SetObserver(Observer observer);

  // Asks for a trim; never waits. The trim is handed to the pool from the
  // timers' thread, also when it may start at once.
  void Request();

  // Trims done so far.
  uint64_t Trims() const;

 private:
  struct State;
  static void Submit(const std::shared_ptr<State>& state);
  static void Run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
};

// The trimmer that RequestTrim reaches; null (the default, and in tests that
// set none) makes RequestTrim do nothing.
void SetProcessTrimmer(std::shared_ptr<MemoryTrimmer> trimmer);
void RequestTrim();

}  // namespace base
