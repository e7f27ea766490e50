/*
 * Each thread seeds its own 64-bit Mersenne Twister on first use, and every function here draws
 * from it.
 */
#include "pkg/base/random.h"

#include <random>

namespace base {

namespace {

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  return gen;
}

}  // namespace

uint32_t RandomUint32() { return static_cast<uint32_t>(Generator()() >> 32); }

uint64_t RandomUint64() { return Generator()(); }

uint32_t RandomUint32In(uint32_t lo, uint32_t hi) {
  // The distribution requires lo <= hi, so a reversed range must not reach it.
  if (hi <= lo) return lo;
  return std::uniform_int_distribution<uint32_t>(lo, hi)(Generator());
}

}  // namespace base
