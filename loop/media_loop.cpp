#include "loop/media_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "pkg/base/turn_time.h"

namespace loop {

namespace {
thread_local MediaLoop* current_loop = nullptr;
std::atomic<uint64_t> next_loop_id{1};
constexpr int64_t kNoTimer = INT64_MAX;
}

struct MediaLoop::Impl {
  // The custom GSource: first member so that a GSource* is an Impl-source.
  struct Source {
    GSource base;
    Impl* impl;
  };

  explicit Impl(const base::Clock& c) : clock(c) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    static GSourceFuncs funcs = {&Prepare, &Check, &Dispatch, nullptr, nullptr, nullptr};
    source = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
    source->impl = this;
    // Nothing iterates a loop's context from inside its dispatch; this keeps
    // GLib from unregistering and registering the watched descriptors around
    // every dispatch (two eventfd writes and an extra turn each time).
    g_source_set_can_recurse(&source->base, TRUE);
    g_source_attach(&source->base, context);
  }

  ~Impl() {
    // Tasks a stop left unrun go first, while the rest of the loop is whole:
    // what they hold may cancel its timers or post from its destructor.
    {
      std::deque<base::Task> unrun;
      std::deque<base::Task> queued_tasks;
      std::deque<base::Task> left;
      {
        std::lock_guard lock(mu);
        unrun.swap(running);
        queued_tasks.swap(tasks);
        left.swap(leftovers);
      }
    }
    g_source_destroy(&source->base);
    g_source_unref(&source->base);
    if (epfd >= 0) close(epfd);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Milliseconds until the earliest timer (rounded up), 0 when work is ready,
  // -1 when there is nothing to wait for. Asked twice per turn, so it reads
  // what the queue's writers publish instead of taking their lock.
  int TimeoutMs() {
    if (queued.load(std::memory_order_acquire) != 0 || rung.load(std::memory_order_acquire) != nullptr) return 0;
    if (!again.empty()) return 0;
    const int64_t due = earliest_due.load(std::memory_order_acquire);
    if (due == kNoTimer) return -1;
    auto wait = base::TimePoint(base::Duration(due)) - clock.Now();
    if (wait <= base::Duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
  }

  static gboolean Prepare(GSource* s, gint* timeout) {
    *timeout = reinterpret_cast<Source*>(s)->impl->TimeoutMs();
    return *timeout == 0;
  }
  static gboolean Check(GSource* s) {
    Impl* impl = reinterpret_cast<Source*>(s)->impl;
    return impl->TimeoutMs() == 0 || impl->AnyWatchReady();
  }
  static gboolean Dispatch(GSource* s, GSourceFunc, gpointer) {
    Impl* impl = reinterpret_cast<Source*>(s)->impl;
    // One clock read per turn serves the turn's per-packet stamps.
    const base::TimePoint start = impl->clock.Now();
    base::TurnTimeScope turn(impl->clock, start);
    impl->RunReady(start);
    impl->RunWatches();
    return G_SOURCE_CONTINUE;
  }

  static constexpr int kReadable = G_IO_IN | G_IO_ERR | G_IO_HUP;

  // Watched descriptors sit in one epoll set, whose descriptor is the only
  // one of theirs that GLib polls: a turn costs the same with thousands of
  // quiet sockets watched as with none, and reads only the ready ones.
  bool EpollReady() const {
    return ep_tag != nullptr && (g_source_query_unix_fd(&source->base, ep_tag) & kReadable) != 0;
  }
  bool AnyWatchReady() const { return !again.empty() || EpollReady(); }

  // A watch may take itself or others off while it runs: Unwatch clears what
  // is left of it in this turn's lists, so one taken off does not run again
  // (and may be freed at once).
  // A watch runs at most once a turn: one asked to run again that is also
  // readable has had its turn.
  void RunWatches() {
    again_now.swap(again);
    for (size_t i = 0; i < again_now.size(); ++i) {
      if (stopped.load(std::memory_order_acquire)) break;
      if (FdWatch* w = again_now[i]) w->OnReadable();
    }
    if (EpollReady()) {
      const int n = epoll_wait(epfd, events, kEvents, 0);
      ready = n > 0 ? n : 0;
      for (int i = 0; i < ready; ++i) {
        if (stopped.load(std::memory_order_acquire)) break;
        auto* w = static_cast<FdWatch*>(events[i].data.ptr);
        if (w != nullptr && std::find(again_now.begin(), again_now.end(), w) == again_now.end()) w->OnReadable();
      }
      ready = 0;
    }
    again_now.clear();
  }

  void Forget(FdWatch& w) {
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == &w) events[i].data.ptr = nullptr;
    }
    std::erase(again, &w);
    for (FdWatch*& a : again_now) {
      if (a == &w) a = nullptr;
    }
  }

  // Under mu, after any change of the timers.
  void PublishEarliest() {
    earliest_due.store(timers.empty() ? kNoTimer : timers.earliest().time_since_epoch().count(),
                       std::memory_order_release);
  }

  // Rung and turn-end tasks are linked newest first; they run in the order
  // they were queued. Each is unmarked before it runs: a ring while it runs
  // queues it again. What a stop leaves unrun stays marked.
  void RunLinked(LoopTask* list) {
    LoopTask* fifo = nullptr;
    while (list != nullptr) {
      LoopTask* next = list->next_;
      list->next_ = fifo;
      fifo = list;
      list = next;
    }
    while (fifo != nullptr) {
      if (stopped.load(std::memory_order_acquire)) return;
      LoopTask* t = fifo;
      fifo = t->next_;
      t->next_ = nullptr;
      t->queued_.store(false, std::memory_order_release);
      t->RunOnLoop();
    }
  }

  void RunRung() { RunLinked(rung.exchange(nullptr, std::memory_order_acq_rel)); }

  void RunTurnEnd() {
    while (turn_end != nullptr) RunLinked(std::exchange(turn_end, nullptr));
  }

  void RunReady(base::TimePoint now) {
    // The two queues are swapped, never made anew, so a turn allocates nothing.
    if (queued.load(std::memory_order_acquire) != 0) {
      {
        std::lock_guard lock(mu);
        running.swap(tasks);
        queued.store(0, std::memory_order_relaxed);
        now = clock.Now();
      }
      base::TurnTimeScope::Update(now);
      for (auto& t : running) {
        // What a stop leaves here goes with the loop, outside any dispatch.
        if (stopped.load(std::memory_order_acquire)) return;
        t();
      }
      running.clear();
    }
    RunRung();
    // Due timers are taken one at a time, so that one a task or an earlier timer
    // of this pass cancelled does not run: Cancel on the loop's own thread means
    // the task will not run. Only those due at the start of the pass run, so a
    // timer that keeps scheduling itself cannot hold the loop.
    for (;;) {
      if (earliest_due.load(std::memory_order_acquire) > now.time_since_epoch().count()) return;
      base::TimerQueue::Due due;
      {
        std::lock_guard lock(mu);
        if (stopped.load(std::memory_order_relaxed) || !timers.TakeDue(now, due)) return;
        PublishEarliest();
      }
      if (due.entry != nullptr) {
        due.entry->OnTimer();
      } else {
        due.task();
      }
    }
  }

  const base::Clock& clock;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  Source* source = nullptr;
  std::mutex mu;
  std::deque<base::Task> tasks;
  std::deque<base::Task> running;  // loop only: the tasks of the current pass
  // Published under mu for the lock-free looks of Prepare and Check: how many
  // tasks wait, and the earliest timer's due time (kNoTimer without one).
  std::atomic<size_t> queued{0};
  std::atomic<int64_t> earliest_due{kNoTimer};
  // Rung tasks, newest first (pushed by any thread, taken whole by the loop).
  std::atomic<LoopTask*> rung{nullptr};
  LoopTask* turn_end = nullptr;  // loop only
  // Loop only: the epoll set of the watched descriptors (made with the
  // first watch) and its entry in the source's poll, what the set reported
  // this turn, and the watches asked to run again whether readable or not.
  static constexpr int kEvents = 64;
  int epfd = -1;
  gpointer ep_tag = nullptr;
  epoll_event events[kEvents];
  int ready = 0;
  std::vector<FdWatch*> again;
  std::vector<FdWatch*> again_now;
  std::atomic<uint64_t> turns{0};
  std::vector<std::shared_ptr<void>> adopted;  // under mu
  // Posted one-shots and armed entries, under mu. A stop drops the one-shots
  // and leaves the entries, which then never fire, to their owners' Disarm.
  base::TimerQueue timers;
  std::atomic<bool> stopped{false};
  // What a stopped loop still holds: dropped tasks and tasks given to Defer
  // while the thread finished its last dispatch. The thread empties it after
  // that dispatch has returned and then sets finished.
  std::deque<base::Task> leftovers;
  bool finished = false;
  std::mutex join_mu;  // held by an outside Stop while it joins
  std::thread::id thread_id;
  std::string name;
  std::atomic<uint64_t> wakeups{0};
  // Set once the thread runs; read by any thread.
  pthread_t native{};
  clockid_t cpu_clock{};
  bool has_cpu_clock = false;
  std::atomic<int> tid{0};
  UdpSendBatch batch;

  void Wake();
  bool TimerNeedsWake(bool on_loop, base::TimePoint due) const;
};

MediaLoop::MediaLoop(std::string name, const base::Clock& clock)
    : impl_(std::make_shared<Impl>(clock)), id_(next_loop_id.fetch_add(1, std::memory_order_relaxed)) {
  impl_->name = std::move(name);
  std::promise<void> started;
  auto ready = started.get_future();
  // The thread holds its own reference so that a Stop from inside the loop can
  // let it finish after this object is gone.
  thread_ = std::thread([impl = impl_, this, &started] {
    impl->thread_id = std::this_thread::get_id();
    impl->native = pthread_self();
    impl->has_cpu_clock = pthread_getcpuclockid(impl->native, &impl->cpu_clock) == 0;
    impl->tid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_release);
    current_loop = this;
    g_main_context_push_thread_default(impl->context);
    started.set_value();
    // Iterates by hand rather than with g_main_loop_run: a g_main_loop_quit that
    // comes before g_main_loop_run starts is lost, so a loop stopped right after
    // it was made would never end and Stop would wait for it forever. The flag
    // is seen however early Stop comes, and Stop's wakeup is kept until a poll
    // takes it, so no iteration sleeps through it.
    // What the turn's dispatches wrote leaves once the turn is over, before
    // the loop next waits.
    while (!impl->stopped.load(std::memory_order_acquire)) {
      g_main_context_iteration(impl->context, TRUE);
      impl->turns.fetch_add(1, std::memory_order_relaxed);
      impl->RunTurnEnd();
      if (!impl->batch.empty()) impl->batch.Flush();
    }
    // Outside any dispatch now: what a Stop on this thread dropped, or what
    // Defer handed over meanwhile, is run or let go here.
    for (;;) {
      std::deque<base::Task> left;
      {
        std::lock_guard lock(impl->mu);
        if (impl->leftovers.empty()) {
          impl->finished = true;
          break;
        }
        left.swap(impl->leftovers);
      }
      for (auto& t : left) {
        if (t) t();
      }
    }
    g_main_context_pop_thread_default(impl->context);
    current_loop = nullptr;
  });
  ready.wait();
}

MediaLoop::~MediaLoop() {
  Stop();
  // Only a loop destroyed by one of its own tasks still has its thread here;
  // that thread holds what it needs to end on its own.
  if (thread_.joinable()) thread_.detach();
}

const base::Clock& MediaLoop::clock() const { return impl_->clock; }
GMainContext* MediaLoop::context() const { return impl_->context; }
const std::string& MediaLoop::name() const { return impl_->name; }
bool MediaLoop::IsCurrent() const { return current_loop == this; }
MediaLoop* MediaLoop::Current() { return current_loop; }

// A wake-up is a write to the context's eventfd. The loop needs one only when
// it may be asleep in poll with nothing to do: never for a post from its own
// thread (it looks at the queue before it next polls), and not while earlier
// tasks wait (whoever queued the first of them woke it already).
void MediaLoop::Impl::Wake() {
  wakeups.fetch_add(1, std::memory_order_relaxed);
  g_main_context_wakeup(context);
}

void MediaLoop::Post(base::Task task) {
  bool wake;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped.load(std::memory_order_relaxed)) return;
    wake = impl_->tasks.empty() && !IsCurrent();
    impl_->tasks.push_back(std::move(task));
    impl_->queued.store(impl_->tasks.size(), std::memory_order_release);
  }
  if (wake) impl_->Wake();
}

// Under mu. Only a new earliest timer shortens the wait the loop may be
// sleeping in.
bool MediaLoop::Impl::TimerNeedsWake(bool on_loop, base::TimePoint due) const {
  return !on_loop && tasks.empty() && (timers.empty() || due < timers.earliest());
}

base::TimerId MediaLoop::PostDelayed(base::Duration delay, base::Task task) {
  base::TimerId id;
  bool wake;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped.load(std::memory_order_relaxed)) return 0;
    auto due = impl_->clock.Now() + delay;
    wake = impl_->TimerNeedsWake(IsCurrent(), due);
    id = impl_->timers.Post(due, std::move(task));
    impl_->PublishEarliest();
  }
  if (wake) impl_->Wake();
  return id;
}

void MediaLoop::Cancel(base::TimerId id) {
  // The task is destroyed after the lock is let go: what it holds may post to
  // this loop from its destructor.
  base::Task dropped;
  {
    std::lock_guard lock(impl_->mu);
    dropped = impl_->timers.Cancel(id);
    if (dropped) impl_->PublishEarliest();
  }
}

void MediaLoop::Arm(base::TimerEntry& entry, base::TimePoint due) {
  bool wake;
  {
    std::lock_guard lock(impl_->mu);
    // A stopped loop keeps the entry unfired, so that its owner's Disarm
    // still finds it.
    wake = !impl_->stopped.load(std::memory_order_relaxed) && impl_->TimerNeedsWake(IsCurrent(), due);
    impl_->timers.Arm(entry, due);
    impl_->PublishEarliest();
  }
  if (wake) impl_->Wake();
}

bool MediaLoop::Disarm(base::TimerEntry& entry) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->timers.Disarm(entry)) return false;
  impl_->PublishEarliest();
  return true;
}

void MediaLoop::Defer(base::Task task) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopped.load(std::memory_order_relaxed)) {
      wake = impl_->tasks.empty() && !IsCurrent();
      impl_->tasks.push_back(std::move(task));
      impl_->queued.store(impl_->tasks.size(), std::memory_order_release);
      queued = true;
    } else if (!impl_->finished) {
      impl_->leftovers.push_back(std::move(task));
      return;
    }
  }
  if (queued) {
    if (wake) impl_->Wake();
  } else if (task) {
    task();  // the loop thread has ended
  }
}

uint64_t MediaLoop::wakeups() const { return impl_->wakeups.load(std::memory_order_relaxed); }

void MediaLoop::Ring(LoopTask& task) {
  if (task.queued_.exchange(true, std::memory_order_acq_rel)) return;
  if (impl_->stopped.load(std::memory_order_acquire)) return;  // stays marked: a stopped loop runs nothing
  LoopTask* head = impl_->rung.load(std::memory_order_relaxed);
  do {
    task.next_ = head;
  } while (!impl_->rung.compare_exchange_weak(head, &task, std::memory_order_acq_rel, std::memory_order_relaxed));
  // Only the first of a batch wakes, and never the caller's own loop: it looks
  // at the list before it next polls.
  if (head == nullptr && !IsCurrent()) impl_->Wake();
}

void MediaLoop::AtTurnEnd(LoopTask& task) {
  if (task.queued_.exchange(true, std::memory_order_relaxed)) return;
  task.next_ = impl_->turn_end;
  impl_->turn_end = &task;
}

void MediaLoop::Adopt(std::shared_ptr<void> object) {
  std::lock_guard lock(impl_->mu);
  impl_->adopted.push_back(std::move(object));
}

UdpSendBatch& MediaLoop::send_batch() { return impl_->batch; }

base::Error MediaLoop::Watch(int fd, FdWatch& watch) {
  if (watch.tag_ != nullptr) return {};
  Impl& impl = *impl_;
  if (impl.epfd < 0) {
    impl.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (impl.epfd < 0) return base::Error::New(std::string("watch: epoll_create1: ") + std::strerror(errno));
    impl.ep_tag = g_source_add_unix_fd(&impl.source->base, impl.epfd, static_cast<GIOCondition>(Impl::kReadable));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &watch;
  if (epoll_ctl(impl.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Error::New(std::string("watch: epoll_ctl: ") + std::strerror(errno));
  }
  watch.tag_ = &watch;
  watch.fd_ = fd;
  return {};
}

void MediaLoop::Unwatch(FdWatch& watch) {
  if (watch.tag_ == nullptr) return;
  epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, watch.fd_, nullptr);
  impl_->Forget(watch);
  watch.tag_ = nullptr;
  watch.fd_ = -1;
}

void MediaLoop::RunAgain(FdWatch& watch) {
  if (watch.tag_ == nullptr) return;
  auto& again = impl_->again;
  if (std::find(again.begin(), again.end(), &watch) == again.end()) again.push_back(&watch);
}

uint64_t MediaLoop::turns() const { return impl_->turns.load(std::memory_order_relaxed); }

bool MediaLoop::TasksWaiting() const { return impl_->queued.load(std::memory_order_relaxed) != 0; }

base::Duration MediaLoop::CpuTime() const {
  timespec ts{};
  if (!impl_->has_cpu_clock || clock_gettime(impl_->cpu_clock, &ts) != 0) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(ts.tv_sec) +
                                                    std::chrono::nanoseconds(ts.tv_nsec));
}

int MediaLoop::thread_id() const { return impl_->tid.load(std::memory_order_acquire); }

base::Error MediaLoop::PinToCore(int core) {
  if (core < 0 || core >= CPU_SETSIZE) return base::Error::New("pin loop: no such core");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  int rc = pthread_setaffinity_np(impl_->native, sizeof(set), &set);
  if (rc != 0) return base::Error::New(std::string("pin loop: ") + std::strerror(rc));
  return {};
}

bool MediaLoop::stopped() const { return impl_->stopped.load(std::memory_order_acquire); }

void MediaLoop::Stop() {
  // Dropped tasks are let go outside the lock (what they hold may post to this
  // loop from its destructor, and is then turned away) and outside any
  // dispatch of the loop: on its own thread once the current one has returned,
  // elsewhere once the thread has ended. A task may hold the last reference to
  // something that must not go while the loop is still inside its code.
  struct Dropped {
    std::deque<base::Task> tasks;
    std::vector<base::Task> timers;
  };
  Dropped dropped;
  const bool on_loop = IsCurrent();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped.store(true, std::memory_order_release);
    dropped.tasks.swap(impl_->tasks);
    impl_->timers.DropTasks(dropped.timers);
    impl_->queued.store(0, std::memory_order_release);
    impl_->PublishEarliest();
    if (on_loop && !impl_->finished && (!dropped.tasks.empty() || !dropped.timers.empty())) {
      // Kept until the thread has left the current dispatch; never run.
      impl_->leftovers.push_back([held = std::make_shared<Dropped>(std::move(dropped))] {});
    }
  }
  g_main_context_wakeup(impl_->context);
  // The loop's own thread never waits here: it ends after the current task,
  // and another thread may be joining it. Any other caller waits until the
  // thread has ended; a second one waits for the first one's join.
  if (!on_loop) {
    std::lock_guard lock(impl_->join_mu);
    if (thread_.joinable()) thread_.join();
  }
}

namespace {
int UsableCores() {
  // The cores this process may run on, which taskset or a container's cpuset
  // may have narrowed: a loop per core of the machine would only take turns
  // on the few it has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

LoopPool::LoopPool(int workers, const base::Clock& clock) {
  if (workers <= 0) workers = UsableCores();
  for (int i = 0; i < workers; ++i) {
    loops_.push_back(std::make_unique<MediaLoop>("media-" + std::to_string(i), clock));
  }
}

LoopPool::~LoopPool() { Stop(); }

MediaLoop& LoopPool::Acquire() {
  size_t start = next_.fetch_add(1) % loops_.size();
  MediaLoop* best = loops_[start].get();
  for (size_t i = 1; i < loops_.size(); ++i) {
    MediaLoop* l = loops_[(start + i) % loops_.size()].get();
    if (l->load().load() < best->load().load()) best = l;
  }
  best->load().fetch_add(1);
  return *best;
}

void LoopPool::Release(MediaLoop& loop) { loop.load().fetch_sub(1); }

void LoopPool::Stop() {
  for (auto& l : loops_) l->Stop();
}

base::Error LoopPool::PinToCores(int first_core) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (auto err = loops_[i]->PinToCore((first_core + static_cast<int>(i)) % cores); err) return err;
  }
  return {};
}

base::Duration LoopPool::CpuTime() const {
  base::Duration total{};
  for (const auto& l : loops_) total += l->CpuTime();
  return total;
}

}  // namespace loop
