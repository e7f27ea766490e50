#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace base {

// AtomicSharedPtr holds a shared_ptr that threads load and store at once: a
// snapshot that one thread republishes now and then and others read, on the
// packet path among them. It keeps the load(order)/store(value, order) shape
// of std::atomic<std::shared_ptr<T>>, which it replaces: libstdc++ 12 unlocks
// that one's internal lock with a relaxed operation, so neither the memory
// model nor ThreadSanitizer sees its read of the pointer ordered before the
// next store's write.
//
// The pointer is guarded by a spin lock whose acquire and release are plain
// std::atomic operations. The guarded part is a reference count increment
// (load) or a pointer swap (store), a few nanoseconds, so a thread that finds
// it taken spins briefly instead of sleeping in the kernel. A replaced value
// is released after the lock is given back, so its destructor never runs
// under it. The orders passed in are accepted for the shape only: every load
// acquires and every store releases.
template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    Lock();
    std::shared_ptr<T> copy = value_;
    Unlock();
    return copy;
  }

  void store(std::shared_ptr<T> value, std::memory_order = std::memory_order_seq_cst) {
    Lock();
    value_.swap(value);
    Unlock();
    // `value` now holds the previous pointer and is released here.
  }

 private:
  void Lock() const {
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      // Wait on a plain read so the cache line stays shared while it is
      // held; a holder preempted mid-copy is waited for by yielding.
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void Unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<T> value_;
};

}  // namespace base
