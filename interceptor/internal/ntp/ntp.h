#pragma once

#include <cstdint>

#include "pkg/base/clock.h"

namespace ntp {

// ToNTP turns a wall-clock time into a 64-bit NTP timestamp (seconds since 1900
// in the upper half, the fraction of a second in the lower half). The fraction
// is scaled by 2^32 - 1 so that it never reaches 2^32. Times before 1900 give 0.
uint64_t ToNTP(base::WallTime t);

// ToTime is the inverse of ToNTP (fraction divided by 2^32 - 1, truncated to
// whole nanoseconds).
base::WallTime ToTime(uint64_t t);

// The middle 32 bits of an NTP timestamp, as RTCP reports carry it (LSR, LRR).
constexpr uint32_t Middle32(uint64_t t) { return static_cast<uint32_t>(t >> 16); }

}  // namespace ntp
