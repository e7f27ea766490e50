#pragma once

// A gate that tests open once to let waiting threads go on.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base::testing {

class Latch {
 public:
  // Wakes the waiters while still holding the lock: a waiter that sees the
  // latch open may destroy it at once (a latch on its test's stack), so
  // nothing may touch it after the lock is let go.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // False when the latch did not open within limit, so a test fails instead
  // of hanging.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace base::testing
