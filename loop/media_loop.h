#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "loop/udp_send_batch.h"

namespace loop {

// MediaLoop is one thread running a GLib main context (libnice attaches its
// sockets to it) with our own task queue and timer heap on a single custom
// source. Everything a peer connection owns runs on exactly one loop, so its
// state needs no locks; other threads talk to it through Post.
class MediaLoop final : public base::Scheduler {
 public:
  explicit MediaLoop(std::string name, const base::Clock& clock = base::SystemClock::Instance());
  ~MediaLoop() override;
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  const base::Clock& clock() const override;
  void Post(base::Task task) override;
  base::TimerId PostDelayed(base::Duration delay, base::Task task) override;
  void Cancel(base::TimerId id) override;
  bool IsCurrent() const override;
  // The loop whose thread calls, or null on any other thread.
  static MediaLoop* Current();

  // The GLib context owned by the loop's thread (for libnice agents).
  GMainContext* context() const;
  const std::string& name() const;

  // Ends the loop once. Pending tasks are dropped. Joins the thread unless called
  // on the loop itself, in which case the thread ends after the current task;
  // a call from another thread returns only once the thread has ended, also
  // when the loop stopped itself first. Dropped tasks are destroyed outside
  // any dispatch of the loop.
  void Stop();
  // True once Stop was called. Any thread.
  bool stopped() const;

  // Like Post, but never turned away: a task given once the loop is stopping
  // runs on the loop thread after its last dispatch has returned, or at once
  // on the caller when that thread has ended. For releasing what must not be
  // freed inside the loop's current dispatch. Tasks still queued when Stop
  // comes are dropped as Post's are.
  void Defer(base::Task task);

  // Wake-ups sent to the loop's context so far (each one a system call).
  uint64_t wakeups() const;

  // Datagrams written on the loop during one turn leave together at its end
  // (one sendmmsg per socket). Loop thread only.
  UdpSendBatch& send_batch();

  // CPU time the loop's thread has used so far. Any thread.
  base::Duration CpuTime() const;
  // Kernel id of the loop's thread (for profilers and pinning by hand).
  int thread_id() const;
  // Keeps the loop's thread on one core (0-based). Any thread.
  base::Error PinToCore(int core);

  // Number of connections assigned to this loop (kept by LoopPool).
  std::atomic<int>& load() { return load_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<int> load_{0};
};

// LoopPool owns a fixed set of media loops, one per worker.
class LoopPool {
 public:
  // workers <= 0 means one per core.
  explicit LoopPool(int workers, const base::Clock& clock = base::SystemClock::Instance());
  ~LoopPool();

  // The loop with the fewest assigned connections (ties broken round robin).
  MediaLoop& Acquire();
  void Release(MediaLoop& loop);
  size_t size() const { return loops_.size(); }
  MediaLoop& at(size_t i) { return *loops_[i]; }
  void Stop();
  // Pins loop i to core first_core + i, wrapping over the machine's cores.
  base::Error PinToCores(int first_core = 0);
  // CPU time of every loop thread together.
  base::Duration CpuTime() const;

 private:
  std::vector<std::unique_ptr<MediaLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace loop
