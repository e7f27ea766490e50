#include "webrtc/sctp/usrsctp_library.h"

#include <pthread.h>
#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sctp::internal {
namespace {

// usrsctp's own timer thread ticks every 10 ms, and each tick walks every
// armed timer of the process: an idle association keeps at least its
// endpoint's cookie-secret timer there, so the walk costs a cache miss per
// connection a hundred times a second, the largest share of an idle
// connection's cost after its reports. Our thread ticks at kTimerTick instead.
// usrsctp's clock moves only at a tick, so a timer fires up to one tick early
// or late (SctpTransport sets its retransmission floor with that in mind).

struct Library {
  std::mutex mu;  // users, running, the ticker thread
  int users = 0;
  bool running = false;
  bool without_threads = false;
  std::thread ticker;
  // Held while a tick runs, so that usrsctp_finish never runs beside one.
  // Order: mu before tick_mu.
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  bool tick_stop = false;  // guarded by tick_mu
};

Library& Instance() {
  static Library* library = new Library();  // never destroyed: transports may outlive static destruction
  return *library;
}

void Tick(Library& lib) {
  pthread_setname_np(pthread_self(), "SCTP timer");
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(lib.tick_mu);
  while (!lib.tick_cv.wait_for(lock, kTimerTick, [&] { return lib.tick_stop; })) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
    if (elapsed.count() <= 0) continue;
    last += elapsed;  // the part of a millisecond left over counts next time
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
  }
}

}  // namespace

void AcquireUsrSctp(ConnOutput output) {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  ++lib.users;
  if (lib.running) return;
  // Each of our sockets is one-to-one and holds a single association, yet
  // every socket is given a table of associations of this many buckets (2 KiB
  // at the default of 256, for each participant). Read at init only.
  (void)usrsctp_tunable_set_sctp_pcbtblsize(4);
  // Port 0: no UDP encapsulation socket; packets only leave through output.
  // The stack starts none of its threads: its timers move by our ticker (or,
  // without threads, by the caller), and nothing else of it needs one here.
  usrsctp_init_nothreads(0, output, nullptr);
  // Over DTLS, ECN has no IP header to mark and ASCONF has no addresses to change;
  // AUTH is only needed by ASCONF, and DTLS already authenticates every packet.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  lib.running = true;
  if (!lib.without_threads && !lib.ticker.joinable()) {
    {
      std::lock_guard tick(lib.tick_mu);
      lib.tick_stop = false;
    }
    lib.ticker = std::thread(Tick, std::ref(lib));
  }
}

void UseUsrSctpWithoutThreads() {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  lib.without_threads = true;
}

void ReleaseUsrSctp() {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  if (lib.users == 0 || --lib.users > 0) return;
  {
    std::lock_guard tick(lib.tick_mu);
    // usrsctp_finish refuses while an aborted association is still being freed
    // by its timer; the stack and the ticker then stay up and the next
    // transport reuses them.
    if (usrsctp_finish() != 0) return;
    lib.running = false;
    lib.tick_stop = true;
  }
  lib.tick_cv.notify_all();
  // The ticker takes no lock of ours but tick_mu, and never releases a transport.
  if (lib.ticker.joinable()) lib.ticker.join();
}

}  // namespace sctp::internal
