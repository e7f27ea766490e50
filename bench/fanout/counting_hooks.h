#pragma once

// Counters of heap allocations (malloc and its kin, from any library) and lock
// acquisitions (pthread mutexes and rwlocks, GLib mutexes) made by this
// process. They come from interposers defined in the bench binary itself, so
// calls from the shared libraries (GLib, libnice, OpenSSL) are counted as well
// as ours. Each thread counts into its own slot, so counting adds no shared
// cache line to the path being measured.

#include <cstddef>
#include <cstdint>

namespace fanout {

struct HookCounts {
  uint64_t mallocs = 0;
  uint64_t locks = 0;
};

// False where the interposers are left out (sanitizer builds, whose runtime
// owns malloc); the counts are then zero.
bool HooksActive();
// Sum over every thread that ever counted.
HookCounts TotalHookCounts();

// Tracing: while on, every allocation and lock acquisition made by a thread
// that called TraceThisThread records its call stack. Call PrepareTracing once
// before any traced thread runs (it loads what the stack walk needs, which
// would otherwise allocate inside the hook).
void PrepareTracing();
void TraceThisThread();
void SetTracing(bool on);
// The most frequent stacks of each kind (frames symbolised), with their share
// of what was recorded; `per` divides the counts (forwarded packets). With
// by_bytes, allocations are ranked by the bytes they asked for and `per`
// divides those (subscribers). Bytes asked for, not bytes still held.
void PrintTraces(std::size_t top, double per, bool by_bytes = false);

}  // namespace fanout
