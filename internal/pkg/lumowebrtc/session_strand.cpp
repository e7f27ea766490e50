#include "internal/pkg/lumowebrtc/session_strand.h"

#include <utility>

namespace lumowebrtc {

SessionStrand::SessionStrand() : state_(std::make_shared<State>()) {
  thread_ = std::thread(&SessionStrand::run, state_);
}

SessionStrand::~SessionStrand() {
  Close();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread holds its own reference to the state and ends once the
    // queue is empty.
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool SessionStrand::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

void SessionStrand::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_one();
}

bool SessionStrand::IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SessionStrand::run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
    if (state->tasks.empty()) return;  // closed and drained
    Task task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    // Whatever the task captured goes before the lock is taken again: it may
    // own the strand itself.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace lumowebrtc
