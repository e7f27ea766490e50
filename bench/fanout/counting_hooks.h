#pragma once

// Counters of heap allocations (malloc and its kin, from any library) and lock
// acquisitions (pthread mutexes and rwlocks, GLib mutexes) made by this
// process. They come from interposers defined in the bench binary itself, so
// calls from the shared libraries (GLib, libnice, OpenSSL) are counted as well
// as ours. Each thread counts into its own slot, so counting adds no shared
// cache line to the path being measured.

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

}  // namespace fanout
