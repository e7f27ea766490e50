#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

using Duration = std::chrono::nanoseconds;
// Monotonic time; only differences mean something.
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
// Wall-clock time, for NTP stamps, file names and logs.
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

using namespace std::chrono_literals;

using Task = std::function<void()>;
using TimerId = uint64_t;

}  // namespace base
