/*
 * Replaces gettimeofday for the whole test binary: it reports the wall time of the clock set here,
 * or the system's real time when none is set.
 */
#include "webrtc/dtls/tests/openssl_clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace dtls::testing {
namespace {
std::atomic<const base::Clock*> g_clock{nullptr};
}  // namespace

// Only the pointer is kept, so the clock must stay alive until it is replaced or cleared.
void SetOpenSslClock(const base::Clock* clock) { g_clock.store(clock); }

}  // namespace dtls::testing

// The executable's definition comes first in symbol lookup, so libssl's calls
// land here.
extern "C" int gettimeofday(struct timeval* tv, void*) {
  if (const base::Clock* clock = dtls::testing::g_clock.load()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock->WallNow().time_since_epoch()).count();
    tv->tv_sec = static_cast<time_t>(us / 1'000'000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return 0;
  }
  // Real time comes from clock_gettime, because calling gettimeofday here would recurse.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}
