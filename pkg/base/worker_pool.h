#pragma once

// Threads for work that may wait (calls to peers, teardowns that wait for a
// media loop, gRPC handlers), so that media loops and timers only post it.
//
// WorkerPool grows a thread whenever a task would otherwise wait behind busy
// ones, up to max_threads; threads idle for idle_timeout leave again. The
// thread cap and the queue bound keep a flood of stuck tasks from growing
// threads or memory without limit.
//
// Strand runs one owner's tasks in the order they were posted on the shared
// threads, never two of them at once, so that an owner gets the ordering of a
// thread of its own without keeping one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // queue_capacity bounds the tasks given to TrySubmit that wait beyond those
  // the threads (running or still to be started) take at once.
  WorkerPool(size_t max_threads, size_t queue_capacity,
             std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30));
  // Runs what is queued (strands' tasks too), then joins the threads. Never
  // destroy a pool from one of its own threads.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false (task dropped) when the pool is being destroyed or
  // every thread is busy or spoken for and queue_capacity tasks already wait.
  bool TrySubmit(Task task);

  // Threads alive now.
  size_t threads() const;

 private:
  friend class Strand;
  using Threads = std::list<std::thread>;

  // Queues without the capacity check: a strand has at most one entry in the
  // queue, so these are bounded by the number of strands. False only once
  // the pool is being destroyed and no thread is left to run it.
  bool submit(Task task, bool bounded);
  void run(Threads::iterator self);

  const size_t max_threads_;
  const size_t capacity_;
  const std::chrono::nanoseconds idle_timeout_;
  mutable std::mutex mu_;  // leaf: no task runs under it; guards everything below
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  size_t busy_ = 0;  // threads running a task
  bool stopping_ = false;
  Threads threads_;
  Threads retired_;  // ended threads, joined by the next one to end or the destructor
};

class Strand {
 public:
  using Task = WorkerPool::Task;

  // pool must outlive the tasks posted here; the pool's destructor runs the
  // ones still queued.
  explicit Strand(WorkerPool& pool);
  // Stops the strand; tasks already posted still run on the pool. Never
  // waits, so the last owner may be released inside one of its own tasks.
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Never waits. False (task dropped) after Stop, or when the pool is gone.
  bool Post(Task task);
  // Refuses further tasks; those already posted still run, in order. Runs
  // once, returns at once, safe from inside a task.
  void Stop();
  // True inside one of this strand's tasks.
  bool IsCurrent() const;

 private:
  struct State {
    explicit State(WorkerPool& p) : pool(p) {}
    WorkerPool& pool;
    std::mutex mu;  // leaf: no task runs under it; guards the fields below
    std::deque<Task> tasks;
    bool scheduled = false;  // a drain of tasks is queued or running
    bool stopped = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
};

}  // namespace base
