#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace grpcserver {

// A fixed set of threads draining a bounded queue. Handlers run here rather
// than on the RPC threads so that a call can be answered at its deadline while
// its handler goes on; the bound keeps a flood of stuck handlers from growing
// threads or memory without limit.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_capacity);
  // Runs what is queued, then joins the threads.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false (task dropped) when the queue is full.
  bool TrySubmit(std::function<void()> task);

 private:
  void Run();

  const size_t capacity_;
  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace grpcserver
