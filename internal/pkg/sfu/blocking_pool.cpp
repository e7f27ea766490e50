/*
 * Worker threads take tasks in order from one queue under one mutex and sleep on a condition
 * variable while it is empty.
 */
#include "internal/pkg/sfu/blocking_pool.h"

namespace sfu {

BlockingPool::BlockingPool(size_t threads) {
  // With no thread at all, queued tasks would never run.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

BlockingRunner BlockingPool::Runner() {
  return [this](std::function<void()> task) { Submit(std::move(task)); };
}

void BlockingPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, so a slow task holds up neither Submit nor the other workers.
    task();
  }
}

}  // namespace sfu
