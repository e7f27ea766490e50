/*
 * Keeps one process-wide count of open activities under a mutex: construction adds one, the first
 * Done takes it off, and reaching zero wakes the waiters.
 */
#include "pkg/tdump/activity.h"

#include <condition_variable>
#include <mutex>

namespace tdump {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: uploads may end after main returns
  return *s;
}

}  // namespace

Activity::Activity() {
  std::lock_guard lock(state().mu);
  ++state().open;
}

Activity::~Activity() { Done(); }

void Activity::Done() {
  if (done_) return;
  done_ = true;
  std::lock_guard lock(state().mu);
  if (--state().open == 0) state().cv.notify_all();
}

int OpenDumpActivities() {
  std::lock_guard lock(state().mu);
  return state().open;
}

bool WaitForDumps(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state().mu);
  // The condition is tested before waiting, so with nothing open this returns true at once.
  return state().cv.wait_for(lock, timeout, [] { return state().open == 0; });
}

}  // namespace tdump
