#pragma once

// How often lines caused by outside input may be written. A peer, a gRPC
// client or the audio hub can make the same error line as often as it sends
// something bad; without a bound such a sender fills the disk. Each key (a
// call site, or a call site and a word such as the gRPC method) writes at
// most RateLimit::lines lines per interval; the lines held back are counted,
// and the first line of the key's next interval is preceded by one line that
// says how many were held back.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/base/clock.h"

namespace logger {

struct RateLimit {
  // Lines a key writes per interval before the rest are held back.
  uint32_t lines = 10;
  base::Duration interval = std::chrono::seconds(10);
  // Keys tracked at once. Keys are call sites and fixed words, so this is
  // never reached in practice; past it, new keys share one budget, so that
  // memory stays bounded whatever the keys are.
  size_t keys = 1024;
};

// Counts lines per key in fixed intervals that start at a key's first line.
// Safe from any thread.
class LineLimiter {
 public:
  // clock must outlive the limiter.
  LineLimiter(const base::Clock& clock, RateLimit limit);

  struct Verdict {
    bool write = false;
    // Lines of this key held back in its previous interval, to be reported
    // before this one. Only set on a line that is written.
    uint64_t held_back = 0;
  };

  // The decision for one more line of key.
  Verdict Take(uint64_t key);

  const RateLimit& limit() const { return limit_; }

 private:
  struct Window {
    std::optional<base::TimePoint> start;
    uint32_t written = 0;
    uint64_t held_back = 0;
  };

  Verdict TakeIn(Window& w, base::TimePoint now);
  // Drops keys whose interval has ended with nothing held back.
  void DropIdle(base::TimePoint now);

  const base::Clock& clock_;
  const RateLimit limit_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Window> windows_;
  Window overflow_;  // the keys past limit_.keys
};

}  // namespace logger
