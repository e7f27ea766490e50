#pragma once

// Linking this library into a test or benchmark binary replaces the global
// operator new and delete with counting ones, so that the binary can check
// that a packet path allocates nothing. Never link it into a production
// target.

#include <cstdint>

namespace base::testing {

// Heap allocations made through operator new so far, by every thread.
uint64_t Allocations();
// Those made by the calling thread only (a packet path measured on its own
// thread while other threads work).
uint64_t ThreadAllocations();

}  // namespace base::testing
