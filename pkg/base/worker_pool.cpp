#include "pkg/base/worker_pool.h"

#include <utility>

namespace base {

namespace {
// The strand whose task runs on this thread, for Strand::IsCurrent.
thread_local const void* current_strand = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t max_threads, size_t queue_capacity, std::chrono::nanoseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), capacity_(queue_capacity), idle_timeout_(idle_timeout) {}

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

bool WorkerPool::TrySubmit(Task task) { return submit(std::move(task), true); }

bool WorkerPool::submit(Task task, bool bounded) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A draining pool still takes what its own tasks post (a strand's
      // next task), as long as a thread is left to run it.
      if (bounded || threads_.empty()) return false;
    } else if (bounded && queue_.size() >= capacity_ + (max_threads_ - busy_)) {
      // Tasks that threads (running or still to be started) take at once do
      // not wait; at most capacity_ tasks wait beyond those.
      return false;
    }
    queue_.push_back(std::move(task));
    // Every queued task has an idle thread on its way, or a new one.
    if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_threads_) {
      auto it = threads_.emplace(threads_.end());
      *it = std::thread([this, it] { run(it); });
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run(Threads::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty() && (stopping_ || !woke)) break;
    if (queue_.empty()) continue;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    // Whatever the task captured goes before the lock is taken again: its
    // destructors may submit.
    task = nullptr;
    lock.lock();
    --busy_;
  }
  // A thread cannot join itself: it hands its handle over to be joined by
  // the next thread that leaves or by the destructor, and joins those that
  // left before it (they have nothing left to do), so that a pool that only
  // strands use keeps no ended threads around. Nothing below touches the
  // pool once the lock is released.
  Threads done;
  done.splice(done.end(), retired_);
  retired_.splice(retired_.end(), threads_, self);
  cv_.notify_all();
  lock.unlock();
  for (auto& t : done) t.join();
}

// ---- Strand ------------------------------------------------------------------

Strand::Strand(WorkerPool& pool) : state_(std::make_shared<State>(pool)) {}

Strand::~Strand() { Stop(); }

bool Strand::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    state_->tasks.push_back(std::move(task));
    if (state_->scheduled) return true;  // the running drain takes it
    state_->scheduled = true;
  }
  if (state_->pool.submit([state = state_] { drain(state); }, false)) return true;
  // The pool is gone: nothing will run what was just queued.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->tasks);
    state_->scheduled = false;
  }
  return false;
}

void Strand::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
}

bool Strand::IsCurrent() const { return current_strand == state_.get(); }

void Strand::drain(const std::shared_ptr<State>& state) {
  const void* const outer = current_strand;
  current_strand = state.get();
  std::unique_lock lock(state->mu);
  while (!state->tasks.empty()) {
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    // Whatever the task captured goes before the lock is taken again: it may
    // own the strand itself.
    task = nullptr;
    lock.lock();
  }
  state->scheduled = false;
  lock.unlock();
  current_strand = outer;
}

}  // namespace base
