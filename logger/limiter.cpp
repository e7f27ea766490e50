/*
 * Decides for each key whether one more line may be written. Take finds or creates the key's
 * window and leaves the counting to TakeIn, falling back to one shared window when the map stays
 * full. TakeIn and DropIdle run with mu_ held.
 */
#include "logger/limiter.h"

namespace logger {

LineLimiter::LineLimiter(const base::Clock& clock, RateLimit limit) : clock_(clock), limit_(limit) {}

LineLimiter::Verdict LineLimiter::TakeIn(Window& w, base::TimePoint now) {
  Verdict v;
  if (!w.start || now - *w.start >= limit_.interval) {
    v.held_back = w.held_back;
    w = Window{now};
  }
  if (w.written < limit_.lines) {
    ++w.written;
    v.write = true;
    return v;
  }
  // Still in the same interval here, so nothing was reported above.
  ++w.held_back;
  return Verdict{};
}

void LineLimiter::DropIdle(base::TimePoint now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    // start is set here: Take passes a new window through TakeIn before it releases the lock.
    const bool ended = now - *it->second.start >= limit_.interval;
    it = ended && it->second.held_back == 0 ? windows_.erase(it) : std::next(it);
  }
}

LineLimiter::Verdict LineLimiter::Take(uint64_t key) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= limit_.keys) DropIdle(now);
    if (windows_.size() >= limit_.keys) return TakeIn(overflow_, now);
    it = windows_.emplace(key, Window{}).first;
  }
  return TakeIn(it->second, now);
}

}  // namespace logger
