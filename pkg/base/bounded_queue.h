#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

// BoundedQueue hands items from producers that must never wait to one
// consumer. The capacity is fixed and the storage allocated once. A push to a
// full or closed queue refuses the item (the caller decides what to log) and
// counts it as dropped; a refused item is left as it was. TryPop never waits;
// Pop waits for an item or for Close, for a consumer that has a thread of its
// own. A consumer on an event loop installs a notifier instead, called after
// each accepted push outside the queue's lock, to schedule its drain.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : items_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  bool TryPush(const T& item) {
    return Push([&](T& slot) { slot = item; });
  }
  bool TryPush(T&& item) {
    return Push([&](T& slot) { slot = std::move(item); });
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for an item; empty once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || count_ > 0; });
    return PopLocked();
  }

  // Refuses later pushes and wakes a waiting Pop; what is queued can still be
  // popped. True for the call that closed the queue.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }

  void SetNotify(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t capacity() const { return items_.size(); }
  // Items refused so far. Any thread.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  template <typename Store>
  bool Push(Store&& store) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_ || count_ == items_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      store(items_[(head_ + count_) % items_.size()]);
      ++count_;
      notify = notify_;
    }
    cv_.notify_one();
    if (notify) notify();
    return true;
  }

  std::optional<T> PopLocked() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> out(std::move(items_[head_]));
    items_[head_] = T{};
    head_ = (head_ + 1) % items_.size();
    --count_;
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace base
