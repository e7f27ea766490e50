#pragma once

#include <cstdint>

namespace base {

// Random numbers for identifiers and starting points (SSRCs, first sequence
// numbers and timestamps, request IDs): one generator per thread, seeded once
// from the system's entropy source, so no lock is taken. Not for secrets:
// keys and certificates take their randomness from OpenSSL.
uint32_t RandomUint32();
uint64_t RandomUint64();
// Uniform in [lo, hi], both ends included; lo when hi < lo.
uint32_t RandomUint32In(uint32_t lo, uint32_t hi);

}  // namespace base
