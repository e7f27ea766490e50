/*
 * Drives RateLimiter with a hand-moved clock, so the refill times are exact and nothing sleeps. A
 * case builds its own limiter and then, step by step, advances the clock and calls Allow once.
 */
#include "pkg/utils/rate_limiter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, GrantsTokensAtItsRateWithOneInHand) {
  struct Step {
    base::Duration advance;
    bool allowed;
  };
  struct Case {
    const char* name;
    double rate;
    int burst;
    std::vector<Step> steps;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // With a burst of two and a one-second interval, two grants at 0 s move the full time to 2 s.
  // The third call needs now >= 2 s - 1 s, so it is refused at 0 s and granted at 1 s.
  const Case cases[] = {
      {"starts with one token", 1, 1, {{0ms, true}, {0ms, false}, {999ms, false}, {1ms, true}}},
      // A long pause still leaves only one token.
      {"burst caps savings", 1, 1, {{10s, true}, {0ms, false}, {500ms, false}, {500ms, true}}},
      {"refused calls take nothing", 2, 1, {{0ms, true}, {250ms, false}, {250ms, true}, {499ms, false}, {1ms, true}}},
      {"burst of two", 1, 2, {{0ms, true}, {0ms, true}, {0ms, false}, {1s, true}, {0ms, false}}},
      {"zero rate: the first token only", 0, 1, {{0ms, true}, {1h, false}}},
      {"negative rate: the first token only", -5, 1, {{0ms, true}, {1h, false}}},
      {"NaN rate: the first token only", std::numeric_limits<double>::quiet_NaN(), 1, {{0ms, true}, {1h, false}}},
      {"infinite rate", inf, 1, {{0ms, true}, {0ms, true}, {0ms, true}}},
      {"zero burst", 1, 0, {{0ms, false}, {5s, false}}},
  };
  for (const Case& c : cases) {
    base::ManualClock clock;
    RateLimiter limiter(clock, c.rate, c.burst);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Advances add up: 999 ms and then 1 ms reach exactly one interval.
      clock.Advance(c.steps[i].advance);
      EXPECT_EQ(limiter.Allow(), c.steps[i].allowed) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace utils
