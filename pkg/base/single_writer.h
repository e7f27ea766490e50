#pragma once

#include <atomic>
#include <cstdint>

namespace base {

// Adds n to a counter that only one thread ever writes (a connection's loop,
// say) while others may read it: a plain store of the loaded value, with no
// locked read-modify-write, still lets readers see whole values.
inline void AddFromOneWriter(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace base
