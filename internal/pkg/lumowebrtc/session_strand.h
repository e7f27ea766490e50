#pragma once

// SessionStrand runs one session's slow work (calls to the media controller,
// the teardown) in order on a thread of its own, so that reactions on a
// media loop or a transport thread only post and never wait.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumowebrtc {

class SessionStrand {
 public:
  using Task = std::function<void()>;

  SessionStrand();
  // Ends the thread after the queued tasks. From the strand's own thread
  // (the last owner released inside a task) the thread is left to end by
  // itself; from any other thread the destructor waits for it.
  ~SessionStrand();
  SessionStrand(const SessionStrand&) = delete;
  SessionStrand& operator=(const SessionStrand&) = delete;

  // Never waits. Tasks posted after Close are dropped; false then.
  bool Post(Task task);
  // Refuses further tasks; those already queued still run.
  void Close();
  bool IsCurrent() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool closed = false;
  };
  static void run(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumowebrtc
