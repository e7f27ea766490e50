#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>

namespace tools {

// DoneSignal is a done channel: closed once, seen by every waiter and by
// callbacks registered on it. Share it by shared_ptr when a callback may
// outlive the owner. Safe from any thread.
class DoneSignal {
 public:
  using Callback = std::function<void()>;
  using SubscriptionId = uint64_t;

  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Closes the signal; true for the one call that did. The callbacks run on
  // the closing thread, after the lock is released.
  bool Close();
  bool IsClosed() const;

  // Runs cb once when the signal closes; at once on the caller when it is
  // already closed (then the id is 0). Unsubscribe forgets a pending cb.
  SubscriptionId OnClose(Callback cb);
  void Unsubscribe(SubscriptionId id);
  // The callbacks still waiting for the close.
  size_t PendingCallbacks() const;

  // Waits until the signal closes or the deadline passes; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;  // leaf lock; never held while a callback runs
  mutable std::condition_variable cv_;
  bool closed_ = false;
  SubscriptionId next_id_ = 1;
  std::map<SubscriptionId, Callback> callbacks_;
};

// Waits until one of the signals closes or the deadline passes; true when
// one closed. For waits that must end early on a failure or a Stop.
bool WaitAny(std::initializer_list<DoneSignal*> signals, std::chrono::steady_clock::time_point deadline);

}  // namespace tools
