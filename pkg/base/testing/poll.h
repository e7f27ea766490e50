#pragma once

// Waiting in tests for what other threads do: poll with a deadline, never
// sleep for a guessed time.

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Generous: many engineers build on this machine at once.
inline constexpr auto kPollDeadline = std::chrono::seconds(30);

// True once done() holds; false when the deadline passes first.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration deadline = kPollDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace base::testing
