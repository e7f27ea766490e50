#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace grpcserver {

// Threads draining a bounded queue. Handlers run here rather than on the RPC
// threads so that a call can be answered at its deadline while its handler
// goes on. Handlers may wait (an offer waits seconds for gathering), so the
// pool grows a thread whenever a task would otherwise wait behind busy ones,
// up to max_threads; threads idle for idle_timeout leave again. The thread cap
// and the queue bound keep a flood of stuck handlers from growing threads or
// memory without limit.
class WorkerPool {
 public:
  WorkerPool(size_t max_threads, size_t queue_capacity,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs what is queued, then joins the threads.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false (task dropped) when every thread is busy or spoken for
  // and queue_capacity tasks already wait.
  bool TrySubmit(std::function<void()> task);

  // Threads alive now.
  size_t threads() const;

 private:
  using Threads = std::list<std::thread>;
  void Run(Threads::iterator self);
  void JoinRetired();

  const size_t max_threads_;
  const size_t capacity_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  size_t busy_ = 0;  // threads running a task
  bool stopping_ = false;
  Threads threads_;
  Threads retired_;  // ended threads, joined by the next submit or the destructor
};

}  // namespace grpcserver
