/*
 * Turns the first shutdown signal into one callback on a dedicated thread, then ends the process.
 * Blocking must come before other threads are created: they inherit the mask, so a signal sent to
 * the process stays pending until the watcher's sigwait takes it.
 */
#include "internal/app/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace app {

namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGSYS);
  sigaddset(&set, SIGSEGV);
  sigaddset(&set, SIGBUS);
  sigaddset(&set, SIGILL);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSYS:
      return "bad system call";
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    default:
      return "signal";
  }
}

void StartShutdownWatcher(std::function<void(int sig, const char* name)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = ShutdownSet();
    int sig = 0;
    // A nonzero result means that no signal was taken, so the wait is repeated.
    while (sigwait(&set, &sig) != 0) {
    }
    if (onSignal) onSignal(sig, SignalName(sig));
    // _exit doesn't flush stdio buffers, so both streams are flushed by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still be serving; _exit ends them without running
    // static destructors underneath them.
    _exit(0);
  }).detach();
}

}  // namespace app
