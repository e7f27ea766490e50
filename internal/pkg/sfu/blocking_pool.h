#pragma once

// Threads for the blocking work of events (calls to the audio hub and the
// media controller, stopping sessions), so that the timers that start it can
// share one scheduler without waiting behind a slow peer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sfu {

// Runs a task off the caller's thread; tests run it inline.
using BlockingRunner = std::function<void(std::function<void()>)>;

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  // Drops what is still queued and joins the threads; never call it from
  // one of them.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues task. Every loop of an event keeps at most one task queued, so
  // the queue is bounded by the number of events.
  void Submit(std::function<void()> task);
  BlockingRunner Runner();

 private:
  void Run();

  std::mutex mu_;  // leaf; guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sfu
