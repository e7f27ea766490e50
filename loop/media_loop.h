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

class MediaLoop;

// A task a loop runs without allocating or locking to queue it: the object is
// linked into the loop's list in place. Queued at most once at a time (a ring
// before it ran is folded into that run). Its owner keeps it alive until it
// has run or the loop has stopped.
class LoopTask {
 public:
  LoopTask() = default;
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;
  virtual ~LoopTask() = default;
  virtual void RunOnLoop() = 0;

 private:
  friend class MediaLoop;
  std::atomic<bool> queued_{false};
  LoopTask* next_ = nullptr;
};

// Something the loop reads from a file descriptor: OnReadable runs on the
// loop's thread in each turn in which the descriptor is readable (or has an
// error or hang-up), and in the turn after a RunAgain, until the watch is
// taken off.
class FdWatch {
 public:
  FdWatch() = default;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  virtual ~FdWatch() = default;
  virtual void OnReadable() = 0;

 private:
  friend class MediaLoop;
  void* tag_ = nullptr;
  int fd_ = -1;
};

// MediaLoop is one thread running a GLib main context (libnice attaches its
// sockets to it) with our own task queue and timer heap on a single custom
// source. Everything a peer connection owns runs on exactly one loop, so its
// state needs no locks; other threads talk to it through Post.
class MediaLoop final : public base::Scheduler {
 public:
  // How long one piece of a loop's backlog (a ring's entries, a socket's
  // datagrams) runs at most before the loop turns again; a piece also ends
  // early, after at least one item, once a posted task waits (TasksWaiting),
  // so that a task waits for one item, not for the whole backlog.
  static constexpr base::Duration kTurnSlice = std::chrono::milliseconds(1);

  explicit MediaLoop(std::string name, const base::Clock& clock = base::SystemClock::Instance());
  ~MediaLoop() override;
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  const base::Clock& clock() const override;
  void Post(base::Task task) override;
  base::TimerId PostDelayed(base::Duration delay, base::Task task) override;
  void Cancel(base::TimerId id) override;
  bool IsCurrent() const override;
  void Arm(base::TimerEntry& entry, base::TimePoint due) override;
  bool Disarm(base::TimerEntry& entry) override;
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

  // Runs task on the loop soon, once however often it is rung before it runs.
  // Any thread; no allocation, no lock; a ring from the loop's own thread, or
  // while the loop has work queued already, costs no system call.
  void Ring(LoopTask& task);
  // Runs task on the loop once the current turn's dispatches are over (before
  // the turn's datagrams leave). Loop thread only.
  void AtTurnEnd(LoopTask& task);
  // Keeps what the loop's users made for it (per-loop queues) until the loop
  // is destroyed, after its thread has ended.
  void Adopt(std::shared_ptr<void> object);
  // Never reused by another loop of the process, unlike its address.
  uint64_t id() const { return id_; }

  // Runs watch whenever fd is readable. Loop thread only; the watch stays
  // the caller's and must be taken off with Unwatch (or outlive the loop).
  // Watched descriptors share one epoll set, and GLib polls only its
  // descriptor, so a turn's cost does not grow with the watches that are
  // quiet; ready ones run in batches of up to 64 a turn, the rest next turn.
  base::Error Watch(int fd, FdWatch& watch);
  void Unwatch(FdWatch& watch);
  // Runs a watch in the next turn whether its descriptor is readable or not
  // (for one that stopped with what it read not yet handled). Loop thread only.
  void RunAgain(FdWatch& watch);
  // Turns the loop's thread has made so far (one GLib iteration each). Any thread.
  uint64_t turns() const;
  // True when posted tasks wait for the loop's next turn. Any thread; a
  // relaxed look, cheap enough for a backlog's loop to ask after each item.
  bool TasksWaiting() const;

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
  const uint64_t id_;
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
