#pragma once

#include <atomic>
#include <thread>

namespace base::testing {

// Calls `write` once on this thread while two other threads call `read()`
// over and over, and returns after both have stopped. Each reader runs its
// own copy of `read`, so a mutable lambda keeps per-reader state (the last
// value seen).
template <typename Read, typename Write>
void ReadWhileWriting(Read read, Write&& write) {
  std::atomic<bool> done{false};
  auto loop = [&done, read]() mutable {
    while (!done.load(std::memory_order_acquire)) read();
  };
  std::thread r1(loop), r2(loop);
  write();
  done.store(true, std::memory_order_release);
  r1.join();
  r2.join();
}

}  // namespace base::testing
