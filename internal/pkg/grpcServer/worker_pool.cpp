#include "internal/pkg/grpcServer/worker_pool.h"

namespace grpcserver {

WorkerPool::WorkerPool(size_t max_threads, size_t queue_capacity, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), capacity_(queue_capacity), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  Threads done;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Each thread drains the queue, then moves its handle to retired_.
    cv_.wait(lock, [this] { return threads_.empty(); });
    done.splice(done.end(), retired_);
  }
  for (auto& t : done) t.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  JoinRetired();
  {
    std::lock_guard lock(mu_);
    // Tasks that threads (running or still to be started) will take at once
    // do not wait; at most capacity_ tasks wait beyond those.
    if (stopping_ || queue_.size() >= capacity_ + (max_threads_ - busy_)) return false;
    queue_.push_back(std::move(task));
    // Every queued task has an idle thread on its way, or a new one.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      auto it = threads_.emplace(threads_.end());
      *it = std::thread([this, it] { Run(it); });
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::JoinRetired() {
  Threads done;
  {
    std::lock_guard lock(mu_);
    done.splice(done.end(), retired_);
  }
  for (auto& t : done) t.join();
}

void WorkerPool::Run(Threads::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty() && (stopping_ || !woke)) break;
    if (queue_.empty()) continue;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --busy_;
  }
  // A thread cannot join itself: it hands its handle over to be joined.
  retired_.splice(retired_.end(), threads_, self);
  cv_.notify_all();
}

}  // namespace grpcserver
