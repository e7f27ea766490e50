/*
 * Converts between nanoseconds since 1970 and NTP timestamps by shifting the epoch and rescaling
 * the fraction.
 */
#include "interceptor/internal/ntp/ntp.h"

#include <cmath>

namespace ntp {
namespace {
constexpr double kSecondsFrom1900To1970 = 2208988800.0;
constexpr int64_t kNanosFrom1900To1970 = 2208988800LL * 1'000'000'000LL;
}  // namespace

uint64_t ToNTP(base::WallTime t) {
  double s = static_cast<double>(t.time_since_epoch().count()) / 1e9 + kSecondsFrom1900To1970;
  // Stops negative values before the unsigned cast below, where they would be undefined.
  if (!(s > 0)) return 0;
  double whole = std::floor(s);
  // Seconds wrap modulo 2^32 (the NTP era) rather than overflowing the cast.
  uint64_t seconds = static_cast<uint64_t>(whole) & 0xFFFFFFFFu;
  uint64_t fraction = static_cast<uint64_t>((s - whole) * 4294967295.0);
  return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

base::WallTime ToTime(uint64_t t) {
  int64_t seconds = static_cast<int64_t>(t >> 32);
  double fraction = static_cast<double>(t & 0xFFFFFFFFu) / 4294967295.0;
  // Even the largest 32-bit seconds value gives about 4.3e18 ns, which fits a signed 64-bit
  // integer before the epoch is subtracted.
  int64_t nanos = seconds * 1'000'000'000LL + static_cast<int64_t>(fraction * 1e9) - kNanosFrom1900To1970;
  return base::WallTime(base::Duration(nanos));
}

}  // namespace ntp
